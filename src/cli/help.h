#pragma once
// Help screens in the familiar layout: description, "Usage:", "Aliases:", "Available Commands:"
// (alphabetical, hidden ones left out), "Flags:".
#include <string>

#include "cli/command.h"

namespace velto::cli {

// The long help (or the one-line summary), a blank line, then the usage.
std::string HelpText(const Command& command);
// From "Usage:" to the end.
std::string UsageText(const Command& command);

}  // namespace velto::cli
