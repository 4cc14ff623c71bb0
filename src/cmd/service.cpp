#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/run.h"
#include "autostart/autostart.h"
#include "cmd/actions.h"
#include "base/text.h"
#include "platform/log_file.h"
#include "services/ports.h"
#include "status/publish.h"

namespace velto::cmd {
namespace {

// What the agent running on this machine, in the background or in a console, says it does.
status::PublishedStatus LiveAgent() {
  auto path = agent::PublishedStatusPath();
  if (path) return status::ReadPublished(*path);
  status::PublishedStatus none;
  none.error = path.error().text();
  return none;
}

std::string TransportName(const std::string& transport) { return transport == "quic" ? "QUIC" : "WSS"; }

std::string SharedServices(const std::vector<std::string>& names) {
  if (names.empty()) return "no local AI services found";
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ", ";
    const int port = services::PortForService(name);
    list += port > 0 ? fmt::format("{} ({})", name, port) : name;
  }
  return list;
}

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
    fmt::print("  Connected via {} to {} since {}\n", TransportName(record.Transport), record.Relay,
               base::FormatLocalTime(record.Since));
  } else if (!record.LastError.empty()) {
    fmt::print("  Not connected: {}\n", record.LastError);
  } else {
    fmt::print("  Not connected yet: connecting to {}\n", record.Relay);
  }
  if (!record.DeviceID.empty()) fmt::print("  Device: {} ({})\n", platform::HostName(), record.DeviceID);
  fmt::print("  Sharing: {}\n", SharedServices(record.Services));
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
  } else if (task.running && live.running) {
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
