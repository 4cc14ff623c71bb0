#pragma once
// The windowless agent: the agent behind the tray icon, started by the logon task with a log file.
#include <string>
#include <vector>

namespace velto::daemon {

// Runs the program with the arguments after its name; returns its exit status.
int Main(const std::vector<std::string>& args);

}  // namespace velto::daemon
