#pragma once
// Environment variables in UTF-8. Windows keeps the environment in UTF-16; the narrow C runtime
// copy is in the ANSI code page and loses what that cannot represent (a user name in a path).
#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {

// The variable's value; nullopt when it is not set.
std::optional<std::string> GetEnvironment(std::string_view name);

}  // namespace velto::platform
