#include "platform/console.h"

namespace velto::platform {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

void UseUtf8ConsoleOutput() {}

bool StartedFromDesktopShell() { return false; }

}  // namespace velto::platform
