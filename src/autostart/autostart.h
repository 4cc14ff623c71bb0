#pragma once
// The background agent's logon task: registered with Task Scheduler for the current user, so the
// agent starts at every logon of that user without administrator rights, and started, ended,
// queried and removed through the system's schtasks, taskkill and tasklist programs.
#include <string>

#include "base/error.h"

namespace velto::autostart {

// The task's name.
inline constexpr const char* kTaskName = "veltora";

// Registers (or replaces) the task and starts it now. A non-empty install_dir names the folder the
// programs live in once installed, under their own file names whatever the running program is
// called: the task then points there instead of at the running program.
base::Status Install(const std::string& install_dir);

// Ends the task's agent, kills any other windowless agent of this user and deletes the task. A
// task that does not exist counts as removed.
base::Status Uninstall();

// Runs the task now; succeeds also when it already runs.
base::Status Start();

// Ends the task's running instance only; the task stays and runs again at the next logon. Never
// fails.
void Stop();

// Forcibly ends every windowless agent of this user (taskkill), whatever started it; the result is
// not looked at.
void EndWindowlessAgents();

// Whether tasklist lists a windowless agent of this user; a tasklist that cannot tell says no.
bool WindowlessAgentListed();

struct TaskReport {
  bool registered = false;
  // A windowless agent of this user runs. Decided from the program's image name, which does not
  // depend on the display language as the status Task Scheduler shows does; the task's `velto up`
  // form is not seen here.
  bool running = false;
  std::string detail{};  // one line for people
};

// What Task Scheduler knows of the task, and whether its windowless agent runs. A failing query
// reads as not registered.
TaskReport Report();

// Where the background agent writes its log: agent.log in the configuration directory.
base::Result<std::string> LogPath();

}  // namespace velto::autostart
