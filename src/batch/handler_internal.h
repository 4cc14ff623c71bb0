#pragma once
// A batch command's request as read from the envelope's payload, for tests and fuzzing.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::batch::internal {

struct BatchCommandRequest {
  std::string Operation;
  std::int64_t Timeout = 0;  // "timeoutS": the relay's allowance; no operation needs it
};

// Every field is read even after one failed, so a well-formed request keeps its operation for
// the error answer.
base::Status DecodeRequest(std::string_view payload, BatchCommandRequest& request);

}  // namespace velto::batch::internal
