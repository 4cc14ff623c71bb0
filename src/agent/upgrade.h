#pragma once
// When the service wants a newer agent: the start-up check with the control plane, the relay's
// forced upgrade, and the command every upgrade message quotes.
#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace velto::agent {

// The command that installs the current version, quoted in every upgrade message.
std::string UpgradeCommand();

// The error a forced upgrade ends a connection with.
base::Error ForcedUpgradeError();

// What the user is told on standard error when the relay demands an upgrade.
std::string ForcedUpgradeNotice();

// Asks the control plane whether this version may still run (5 s limit). Unreachable or garbled
// answers only log; a minimum version above ours is an error. A stop request ends the check at
// once, as passed.
base::Status checkVersionAtStartup(const config::Config& config, std::stop_token stop = {});

}  // namespace velto::agent
