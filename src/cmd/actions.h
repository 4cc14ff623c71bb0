#pragma once
// The commands' actions. Each receives its command's positional words (everything after "--"
// included) and reads its flags from flags.h. An error it returns is printed by the command tree,
// and the program ends with status 1.
#include <string>
#include <vector>

#include "base/error.h"

namespace velto::cmd {

using Args = std::vector<std::string>;

base::Status RunVersion(const Args& args);  // version.cpp
base::Status RunLogin(const Args& args);    // login.cpp: enrollment
base::Status RunUp(const Args& args);       // up.cpp: the agent in the foreground
base::Status RunSsh(
    const Args& args);  // ssh.cpp: args[0] names the device, the rest is the remote command
base::Status RunInstall(const Args& args);        // install.cpp
base::Status RunUninstall(const Args& args);      // install.cpp
base::Status RunUpdate(const Args& args);         // update.cpp
base::Status RunServiceStart(const Args& args);   // service.cpp
base::Status RunServiceStop(const Args& args);    // service.cpp
base::Status RunServiceStatus(const Args& args);  // service.cpp
base::Status RunStatus(const Args& args);   // status.cpp: what the agent on this machine does now
base::Status RunDevices(const Args& args);  // devices.cpp: the organization's devices
base::Status RunLogs(const Args& args);     // logs.cpp: the agent's log

// Removes the copy of velto an uninstall left in the temporary folder, unless this is that copy.
void RemoveLeftoverUninstaller();  // uninstall.cpp

}  // namespace velto::cmd
