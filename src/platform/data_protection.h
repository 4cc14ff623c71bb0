#pragma once
// Sealing secrets to the current user on the current machine. On Windows this is the Data
// Protection API (CryptProtectData / CryptUnprotectData, no entropy, no prompt, no flags).
// Elsewhere a stand-in keeps the same promises: a sealed blob opens only for the same user on the
// same machine, and any change to it is detected.
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::platform {

// Errors carry the system's text only; callers add which operation failed.
base::Result<std::string> Protect(std::string_view data);

// Fails for a damaged blob, an empty one, and one sealed for another user or machine.
base::Result<std::string> Unprotect(std::string_view blob);

}  // namespace velto::platform
