/*
 * Prints the agent's published state as text or JSON and turns it into the command's result.
 * RunStatus calls LiveAgent once and uses that one value for both the output and the result, so
 * the two cannot disagree. The printers only read it, and Connected supplies both the JSON field
 * and the final verdict.
 */
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "cmd/actions.h"
#include "cmd/flags.h"
#include "cmd/live_state.h"
#include "platform/log_file.h"

namespace velto::cmd {
namespace {

// The record's State alone does not decide: without a running agent, even "connected" counts as
// not connected.
bool Connected(const status::PublishedStatus& live) {
  return live.running && live.record.State == "connected";
}

// The first line: what the agent does, in a word or a sentence.
std::string Headline(const status::PublishedStatus& live) {
  const status::Snapshot& record = live.record;
  if (!live.running) return "Not running";
  if (record.State == "connected") return ConnectedLine(record);
  // Tested before LastError, so a starting agent shows no error even if the record holds one.
  if (record.State == "starting") return "Starting…";
  if (!record.LastError.empty())
    return fmt::format("Connecting… (last error: {})", record.LastError);
  return fmt::format("Connecting… to {}", record.Relay);
}

void PrintText(const status::PublishedStatus& live) {
  fmt::print("{}\n", Headline(live));
  if (!live.running) {
    if (!live.record.LastError.empty()) fmt::print("  Last error: {}\n", live.record.LastError);
    fmt::print("  Start it with: velto up   (or in the background: velto service start)\n");
    return;
  }
  if (const std::string device = DeviceLine(live.record); !device.empty())
    fmt::print("  {}\n", device);
  fmt::print("  {}\n", SharingLine(live));
  fmt::print("  Process: {}\n", live.pid);
  if (live.log_file.empty()) {
    fmt::print("  Logs: on the console that runs velto up\n");
  } else {
    fmt::print("  Logs: {}\n", live.log_file);
  }
}

void PrintJson(const status::PublishedStatus& live) {
  const status::Snapshot& record = live.record;
  // Starts as an array, so that sharing nothing still gives an empty list.
  base::json::Value services = base::json::Value::array();
  for (const services::Service& service : SharedServices(live)) {
    services.push_back({{"name", service.Name}, {"port", service.Port}});
  }
  // "state" is the record's own word even when "running" is false, so scripts should test
  // "connected", which combines the two.
  const base::json::Value state = {
      {"running", live.running},
      {"connected", Connected(live)},
      {"state", record.State},
      {"transport", record.Transport},
      {"relay", record.Relay},
      {"since", record.Since == std::chrono::system_clock::time_point{}
                    ? ""
                    : status::FormatTime(record.Since)},
      {"deviceId", record.DeviceID},
      {"deviceName", platform::HostName()},
      {"services", std::move(services)},
      {"lastError", record.LastError},
      {"pid", live.running ? live.pid : 0},
      {"logFile", live.log_file},
  };
  fmt::print("{}\n", base::json::EncodeIndented(state));
}

}  // namespace

// Says what the agent does and lets scripts test it: success only while it is connected.
base::Status RunStatus(const Args&) {
  const status::PublishedStatus live = LiveAgent();
  if (status_flags.json) {
    PrintJson(live);
  } else {
    PrintText(live);
  }
  if (Connected(live)) return base::Ok();
  // Reported, because the output above already tells the outcome: the exit status is 1, with no
  // "Error:" line added.
  return base::Fail("the agent is not connected", base::ErrorKind::Reported);
}

}  // namespace velto::cmd
