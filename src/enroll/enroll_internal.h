#pragma once
// The control plane's enrollment answer as read from its body, for tests and fuzzing.
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::enroll::internal {

struct EnrollResponse {
  std::string DeviceID;
  std::string OrganizationID;
  std::string CertPEM;
  std::string KeyPEM;
  std::string CAPEM;
  std::string RelayCertPEM;
  std::string ExpiresAt;
};

// The first JSON value of body (what follows it is ignored, as the peers' decoder does).
base::Result<EnrollResponse> DecodeResponse(std::string_view body);

}  // namespace velto::enroll::internal
