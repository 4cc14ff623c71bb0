#pragma once
// New files and folders under names nobody chose before: the shared retry over random names, with
// each system's own way of creating one without replacing what exists.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::platform::internal {

// A random number from the system's generator.
base::Result<std::uint32_t> RandomNumber();

// Tries dir/<prefix><random number><suffix> until create makes it (true) rather than finding it
// taken (false), at most 100 names, so only a folder flooded on purpose runs out of them. An error
// of create ends the tries; operation names the attempt in the error when every name was taken.
base::Result<std::string> CreateUnderFreshName(
    const std::string& dir, std::string_view prefix, std::string_view suffix,
    std::string_view operation,
    const std::function<base::Result<bool>(const std::string&)>& create);

}  // namespace velto::platform::internal
