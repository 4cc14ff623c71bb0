#pragma once
// The agent's log file: kept from growing without bound and made the process's standard output
// and standard error, so everything the process prints lands in it.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace velto::platform {

// When path is larger than max_bytes, renames it to path + ".1", replacing an older one. A failed
// rename is ignored: the log then simply goes on growing.
void RotateLogFile(const std::string& path, std::uint64_t max_bytes);

// Opens path for appending (created owner-only, 0600) and makes it the process's standard output
// and standard error for the rest of its life.
base::Status RedirectOutputToFile(const std::string& path);

// The machine's host name; empty when it cannot be read.
std::string HostName();

}  // namespace velto::platform
