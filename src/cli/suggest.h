#pragma once
// "Did you mean this?" for a mistyped command.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace velto::cli {

// Levenshtein distance, ASCII letter case ignored.
std::size_t EditDistanceIgnoringCase(std::string_view a, std::string_view b);

// The visible subcommands of parent, in the order they were attached, whose name is at most two
// edits away from typed or begins with it (letter case ignored).
std::vector<std::string> Suggestions(const Command& parent, std::string_view typed);

}  // namespace velto::cli
