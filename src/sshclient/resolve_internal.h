#pragma once
// The control plane's device list as read from its body, for tests and fuzzing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sshclient/resolve.h"

namespace velto::sshclient::internal {

using sshclient::Device;

// {"devices": [...]}; nothing when any part of it does not decode.
std::optional<std::vector<Device>> DecodeDeviceList(std::string_view body);

}  // namespace velto::sshclient::internal
