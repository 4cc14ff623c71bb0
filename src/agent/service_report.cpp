#include "agent/service_report.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "base/json.h"
#include "base/log.h"
#include "platform/process.h"
#include "relay/frame.h"
#include "relay/messages.h"
#include "scanner/scanner.h"
#include "status/status.h"

namespace velto::agent {
namespace {

using base::json::Value;

// Covers opening the stream only; the acknowledgement may take as long as the relay needs.
constexpr std::chrono::seconds kOpenStreamTimeout{10};

// {"services": [...]}, or null for "services" when nothing was found.
Value ReportPayload(const std::vector<scanner::Service>& found) {
  Value services = nullptr;
  for (const auto& service : found)
    services.push_back(Value{{"name", service.Name}, {"port", service.Port}});
  return Value{{"services", std::move(services)}};
}

// What the person at the console learns of the scan.
std::string SharingLine(const std::vector<scanner::Service>& found) {
  if (found.empty())
    return fmt::format("No local AI services found (checked: {})\n",
                       services::Describe(services::targets()));
  return fmt::format("Sharing: {}\n", services::Describe(found));
}

// Writes the report and waits, without a time limit, for the relay's acknowledgement.
base::Result<bool> SendReport(base::Stream& stream, const std::vector<scanner::Service>& found) {
  if (auto written =
          relay::WriteEnvelope(stream, relay::type::kServiceReport, ReportPayload(found));
      !written) {
    return std::unexpected(written.error());
  }
  auto ack = relay::ReadMsg<relay::ServiceReportAck>(stream);
  if (!ack) return base::Wrap("no ack: ", ack.error());
  return ack->OK;
}

}  // namespace

void reportServices(transport::DeviceConn& conn, std::stop_token stop) {
  const std::vector<scanner::Service> found = scanner::Scan(stop);
  if (stop.stop_requested()) return;  // a cut-short scan found nothing worth telling
  std::vector<std::string> names;
  for (const auto& service : found) names.push_back(service.Name);
  base::log::Printf("[scanner] detected: [{}]", fmt::join(names, " "));
  status::SetServices(names);
  (void)platform::WriteStandardOutput(SharingLine(found));

  auto stream = conn.OpenStreamSync(kOpenStreamTimeout);
  if (!stream) {
    base::log::Printf("[scanner] report: open stream: {}", stream.error().text());
    return;
  }
  const auto ok = SendReport(**stream, found);
  (void)(*stream)->Close();
  if (!ok) {
    base::log::Printf("[scanner] report: {}", ok.error().text());
    return;
  }
  base::log::Printf("[scanner] reported {} service(s) via relay (ok={})", found.size(), *ok);
}

}  // namespace velto::agent
