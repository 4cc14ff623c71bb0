#pragma once
// Enrollment of this machine with the control plane (velto login): one POST with the enrollment
// token, then the issued credentials go to the keystore and the device's identity and endpoints
// to config.json.
#include <chrono>
#include <ostream>
#include <string>

#include "base/error.h"

namespace velto::enroll {

// A control plane that accepts the connection and never answers must not hold the user for ever;
// an enrollment answer is small and comes within a second or two.
inline constexpr std::chrono::seconds kEnrollTimeLimit{30};
inline constexpr std::chrono::seconds kEnrollConnectLimit{10};

struct Options {
  std::string control_url;  // control-plane base URL; "/v1/devices/enroll" is appended as it is
  std::string relay;        // relay address (host:port), stored in the configuration
  std::string org;          // organization id; may be empty
  std::string name;         // device name; empty means the host name
  std::string token;        // enrollment token; empty means VELTO_AUTH_TOKEN
  std::chrono::milliseconds time_limit = kEnrollTimeLimit;        // the whole request
  std::chrono::milliseconds connect_limit = kEnrollConnectLimit;  // its connection alone
};

// Progress and the result lines go to out. The token is used as the request's bearer credential
// only: it is neither stored, printed nor logged. A limit running out fails with "enroll: no answer
// from <url> within 30s — check --url" (or "cannot connect to <url> within 10s").
base::Status Enroll(const Options& options, std::ostream& out);

}  // namespace velto::enroll
