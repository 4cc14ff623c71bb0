#pragma once
// The parsing behind overrides(), of a given value, for tests of what a user may write.
#include <string_view>
#include <vector>

#include "services/ports.h"

namespace velto::services::internal {

// "name:port,name:port"; malformed pieces are dropped silently.
std::vector<Service> ParseOverrides(std::string_view value);

}  // namespace velto::services::internal
