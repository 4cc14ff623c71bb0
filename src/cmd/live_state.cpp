/*
 * Reads the state the agent published and words it as single lines. LiveAgent supplies the record,
 * and the line functions only format what they are given, so one record can serve several lines.
 */
#include "cmd/live_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/log_file.h"

namespace velto::cmd {

status::PublishedStatus LiveAgent() {
  auto path = status::PublishedPath();
  if (path) return status::ReadPublished(*path);
  status::PublishedStatus none;
  // A path that cannot be determined becomes error text in a default status, so callers handle one
  // type.
  none.error = path.error().text();
  return none;
}

std::vector<services::Service> SharedServices(const status::PublishedStatus& live) {
  const std::vector<services::Service> known = services::targets();
  std::vector<services::Service> shared;
  for (const std::string& name : live.record.Services) {
    const auto published = live.ports.find(name);
    const auto found = std::ranges::find(known, name, &services::Service::Name);
    // The published port wins: a service listed without one takes the port from targets(), and a
    // name unknown there too gets 0.
    const int port = published != live.ports.end() ? published->second
                     : found != known.end()        ? found->Port
                                                   : 0;
    shared.push_back({name, port});
  }
  return shared;
}

std::string ConnectedLine(const status::Snapshot& record) {
  // Any transport other than "quic" is shown as WSS.
  return fmt::format("Connected via {} to {} since {}", record.Transport == "quic" ? "QUIC" : "WSS",
                     record.Relay, base::FormatLocalTime(record.Since));
}

std::string DeviceLine(const status::Snapshot& record) {
  if (record.DeviceID.empty()) return "";
  return fmt::format("Device: {} ({})", platform::HostName(), record.DeviceID);
}

std::string SharingLine(const status::PublishedStatus& live) {
  if (live.record.Services.empty()) return "Sharing: no local AI services found";
  return "Sharing: " + services::Describe(SharedServices(live));
}

}  // namespace velto::cmd
