#pragma once
// Turning what the user typed after "velto ssh" into the device id the relay expects, through the
// control plane's device list.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace velto::sshclient {

// One device of the organization as the control plane lists it.
struct Device {
  std::string id;
  std::string name;
  std::string slug;
  std::string status;  // "online" when its agent is connected
};

// The organization's devices from the control plane at config's controlUrl (VELTO_AUTH_TOKEN,
// when set, is sent as the bearer token), within 5 s. Errors begin "device list: " and say what
// went wrong: no answer, a status other than 200 (with the start of its body), or an answer that
// is no device list.
base::Result<std::vector<Device>> ListDevices(const config::Config& config);

// Asks the control plane at config's controlUrl for the organization's devices (VELTO_AUTH_TOKEN,
// when set, is sent as the bearer token) and returns the id of the first device whose id, slug or
// name is exactly device. That device must be online, else the error tells the user to start its
// agent. Without a usable list, or when nothing matches, device itself is returned: the relay knows
// ids, slugs and names too.
base::Result<std::string> resolveDevice(const config::Config& config, std::string_view device);

}  // namespace velto::sshclient
