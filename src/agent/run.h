#pragma once
// The agent itself: shared by the foreground `velto up` and the background daemon.
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace velto::agent {

// Runs the agent: log file, single-instance lock, enrollment, TLS settings, version check, then
// connects for ever with 5 s between attempts. Returns only when start-up fails.
base::Status RunAgent(const std::string& log_file);

// Makes path (rotated to ".1" above 8 MiB) the process's standard output, standard error and log.
base::Status teeLogsTo(const std::string& path);

// Asks the control plane whether this version may still run (5 s limit). Unreachable or garbled
// answers only log; a minimum version above ours is an error.
base::Status checkVersionAtStartup(const config::Config& config);

// Compares "major.minor.patch" prefixes numerically; what does not parse counts as 0.
bool semverLt(std::string_view a, std::string_view b);

}  // namespace velto::agent
