#include "scanner/scanner.h"

#include <array>
#include <chrono>
#include <string>

#include "base/host_port.h"
#include "base/log.h"
#include "httpclient/httpclient.h"
#include "platform/net.h"

namespace velto::scanner {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 300ms;
constexpr auto kProbeTimeout = 2000ms;
constexpr std::size_t kProbeBodyLimit = 8192;

constexpr std::array<std::string_view, 2> kLoopbackHosts{"127.0.0.1", "::1"};

}  // namespace

bool listening(int port) {
  for (const auto host : kLoopbackHosts) {
    if (platform::DialTcp(base::JoinHostPort(host, std::to_string(port)), kConnectTimeout))
      return true;
  }
  return false;
}

bool answersAs(int port, std::string_view path, std::string_view marker, std::stop_token stop) {
  httpclient::Request probe;
  probe.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  probe.timeout = kProbeTimeout;
  // Only the first bytes are read: the rest of a long answer is never fetched.
  probe.max_body = kProbeBodyLimit;
  probe.keep_prefix = true;
  probe.direct = true;       // loopback is never proxied
  probe.decode_gzip = true;  // the marker is looked for in the decoded body
  probe.stop = std::move(stop);
  const auto answer = httpclient::Send(probe);
  if (!answer || answer->status < 200 || answer->status > 299) return false;
  return answer->body.find(marker) != std::string::npos;
}

std::vector<Service> Scan(std::stop_token stop) {
  std::vector<Service> found;
  for (auto& target : services::targets()) {
    if (stop.stop_requested()) return {};
    if (!listening(target.Port)) continue;
    const auto probe = services::ProbeFor(target.Name);
    const bool answers = !probe || answersAs(target.Port, probe->path, probe->marker, stop);
    // A probe cut short by the stop says nothing about the service.
    if (stop.stop_requested()) return {};
    if (!answers) {
      base::log::Printf("[scanner] port {} is in use but does not answer as {} — skipping",
                        target.Port, target.Name);
      continue;
    }
    found.push_back(std::move(target));
  }
  return found;
}

}  // namespace velto::scanner
