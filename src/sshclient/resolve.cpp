#include "sshclient/resolve.h"

#include "sshclient/resolve_internal.h"

#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "env/variables.h"

namespace velto::sshclient {

namespace {

constexpr auto kListTimeout = std::chrono::seconds(5);  // the whole exchange, body included
// The device list of a large organization still fits; an endless answer does not.
constexpr std::size_t kMaxListSize = std::size_t{64} << 20;

// The longest piece of an error answer's body repeated to the user.
constexpr std::size_t kMaxShownBody = 200;

// The body of a 200 answer to the device list request.
base::Result<std::string> FetchDeviceList(const config::Config& config) {
  // The organization id goes in as it is: it comes from our own enrollment.
  httpclient::Request request;
  request.url = config.ControlURL + "/v1/devices?orgId=" + config.OrganizationID;
  request.timeout = kListTimeout;
  request.max_body = kMaxListSize;
  if (const std::string token = env::AuthToken(); !token.empty()) {
    request.headers = {{"Authorization", "Bearer " + token},
                       {"X-Organization-Id", config.OrganizationID}};
  }
  auto response = httpclient::Send(request);
  if (!response) return std::unexpected(response.error());
  if (response->status == 401 || response->status == 403) {
    return base::Failf("HTTP {}: {} — set VELTO_AUTH_TOKEN to a token of the organization",
                       response->status,
                       base::TrimSpace(std::string_view(response->body).substr(0, kMaxShownBody)));
  }
  if (response->status != 200) {
    return base::Failf("HTTP {}: {}", response->status,
                       base::TrimSpace(std::string_view(response->body).substr(0, kMaxShownBody)));
  }
  return std::move(response->body);
}

base::Result<Device> DecodeDevice(const base::json::Object& fields) {
  Device device;
  auto read = base::json::FirstError(
      {fields.Read("id", device.id), fields.Read("name", device.name),
       fields.Read("slug", device.slug), fields.Read("status", device.status)});
  if (!read) return std::unexpected(read.error());
  return device;
}

}  // namespace

namespace internal {

std::optional<std::vector<Device>> DecodeDeviceList(std::string_view body) {
  auto list = base::json::Object::Parse(body);
  if (!list) return std::nullopt;
  std::vector<base::json::Object> elements;
  if (!list->Read("devices", elements)) return std::nullopt;
  std::vector<Device> decoded;
  for (const base::json::Object& element : elements) {
    auto device = DecodeDevice(element);
    if (!device) return std::nullopt;
    decoded.push_back(std::move(*device));
  }
  return decoded;
}

}  // namespace internal

using internal::DecodeDeviceList;

base::Result<std::vector<Device>> ListDevices(const config::Config& config) {
  const auto body = FetchDeviceList(config);
  if (!body) return base::Wrap("device list: ", body.error());
  auto devices = DecodeDeviceList(*body);
  if (!devices) return base::Fail("device list: the control plane's answer is not a device list");
  return std::move(*devices);
}

base::Result<std::string> resolveDevice(const config::Config& config, std::string_view device) {
  // Without a usable list the relay is asked with what the user typed: it knows names too.
  const auto devices = ListDevices(config);
  if (!devices) return std::string(device);
  for (const Device& candidate : *devices) {
    if (candidate.id != device && candidate.slug != device && candidate.name != device) continue;
    if (candidate.status != "online") {
      return base::Failf("device {} is {} — run: velto up on that machine", base::Quote(device),
                         candidate.status);
    }
    return candidate.id;
  }
  return std::string(device);
}

}  // namespace velto::sshclient
