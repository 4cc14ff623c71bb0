#pragma once
// Enrollment of this machine with the control plane (velto login): one POST with the enrollment
// token, then the issued credentials go to the keystore and the device's identity and endpoints
// to config.json.
#include <ostream>
#include <string>

#include "base/error.h"

namespace velto::enroll {

struct Options {
  std::string control_url;  // control-plane base URL; "/v1/devices/enroll" is appended as it is
  std::string relay;        // relay address (host:port), stored in the configuration
  std::string org;          // organization id; may be empty
  std::string name;         // device name; empty means the host name
  std::string token;        // enrollment token; empty means VELTO_AUTH_TOKEN
};

// Progress and the result lines go to out. The token is used as the request's bearer credential
// only: it is neither stored, printed nor logged.
base::Status Enroll(const Options& options, std::ostream& out);

}  // namespace velto::enroll
