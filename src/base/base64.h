#pragma once
// Standard base64 with padding: how byte strings travel in JSON and in HTTP headers.
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::base {

std::string Base64Encode(std::string_view bytes);

// Line breaks are skipped. Errors: "illegal base64 data at input byte <n>", n counting in text.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace velto::base
