#pragma once
// The file's text form, for tests and fuzzing of what a hand-edited or damaged file may hold.
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace velto::config::internal {

base::Result<Config> Decode(std::string_view text);
std::string Encode(const Config& config);

}  // namespace velto::config::internal
