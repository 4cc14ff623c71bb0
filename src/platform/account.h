#pragma once
// Who runs this process, as the system names accounts.
#include <string>

#include "base/error.h"

namespace velto::platform {

// The current account's name in the form DOMAIN\user (a local account's domain is the computer's
// name). Windows takes it from the process token; here the host name, upper-cased as Windows
// shows computer names, stands in for the domain.
base::Result<std::string> CurrentAccountName();

}  // namespace velto::platform
