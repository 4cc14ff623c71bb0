#pragma once
// Makes an installed copy visible to Windows like an installer-made application: an entry in the
// current user's list of installed applications, and a Start Menu shortcut to the web dashboard.
// Per user only: HKEY_CURRENT_USER and the user's roaming application data (%APPDATA%).
#include <string>

#include "base/error.h"

namespace velto::appreg {

// Writes the entry for the copy installed in dir (whose program is dir\velto.exe) at version, then
// the shortcut. Fails only when the entry cannot be written (and then writes no shortcut); the
// shortcut is a convenience and a failure to write it is not reported.
base::Status Register(const std::string& dir, const std::string& version);

// Removes the entry and the shortcut. Either one missing counts as removed; when the entry cannot
// be removed the shortcut is left in place.
base::Status Unregister();

}  // namespace velto::appreg
