#pragma once
// The control plane's device list as read from its body, for tests and fuzzing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::sshclient::internal {

struct Device {
  std::string id;
  std::string name;
  std::string slug;
  std::string status;
};

// {"devices": [...]}; nothing when any part of it does not decode.
std::optional<std::vector<Device>> DecodeDeviceList(std::string_view body);

}  // namespace velto::sshclient::internal
