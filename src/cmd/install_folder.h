#pragma once
// The one folder an installed copy lives in, under the user's local application data, shared by
// the install and uninstall commands.
#include <optional>
#include <string>

#include "base/error.h"

namespace velto::cmd {

// LOCALAPPDATA joined with "veltora"; "LOCALAPPDATA is not set" when the variable is empty or
// unset.
base::Result<std::string> CanonicalDir();

// The install folder when the running program lives in it (folders compared as SameFolder does);
// nullopt when it does not, or when either cannot be told.
std::optional<std::string> InstalledDir();

}  // namespace velto::cmd
