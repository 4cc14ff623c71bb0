#pragma once
// The commands every tree carries: "help [command]" and "completion" (shell completion scripts).
#include "cli/command.h"

namespace velto::cli {

void AddHelpCommand(Command& root);
void AddCompletionCommand(Command& root);

}  // namespace velto::cli
