#pragma once
// The windowless agent's only face: an icon whose picture and tooltip follow the agent's
// connection, and a menu with the state, the shared services, the dashboard, the log, the version,
// an update when one exists, and Quit. Everything shown comes from the process's status record.
#include <functional>
#include <stop_token>
#include <string>

namespace velto::tray {

// Why the agent's run ended.
enum class AgentOutcome {
  Ended,           // stopped, or it could not run; its record says why
  VersionRefused,  // the relay no longer accepts this version: only an update brings it back
};

// Runs the agent until the token is stopped (and then returns promptly, its connection closed).
using AgentStarter = std::function<AgentOutcome(std::stop_token)>;

// Shows the icon in this system's notification area, starts the agent once the icon is ready and
// returns after the user picks Quit or stop is requested, with the agent stopped and every task of
// the tray ended. An agent whose version the relay refuses leaves the icon up, saying so and
// offering the update at once.
void Run(const std::string& version, const AgentStarter& start_agent, std::stop_token stop = {});

}  // namespace velto::tray
