#pragma once
// The per-user configuration directory (.velto in the home directory) and the one file in it,
// config.json: which device this machine is, its organization, and where the control plane and
// the relay are. Written whole at each enrollment; read by everything that acts as the device.
#include <string>

#include "base/error.h"

namespace velto::config {

struct Config {
  std::string DeviceID;        // "deviceId": issued by the control plane at enrollment
  std::string OrganizationID;  // "organizationId"
  std::string ControlURL;      // "controlUrl": request paths are appended to it directly
  std::string RelayURL;        // "relayUrl": host:port, dialled over QUIC

  bool operator==(const Config&) const = default;
};

// The configuration directory, created (with missing parents, owner-only) on every call, also
// when only reading. Fails with "home dir: <reason>" without a home directory, and with the
// system's own error when the directory cannot be created.
base::Result<std::string> Dir();

// The path of config.json (its directory created as Dir does).
base::Result<std::string> Path();

// Reads config.json. A missing file means the machine is not enrolled: "not logged in — run: velto
// login --org <orgId>"; one that is there but cannot be read fails with "cannot read config: "
// and the system's error, which names the file. Keys match without regard to letter case, unknown
// keys are ignored and absent ones leave their field empty; invalid JSON fails with
// "parse config: <reason>".
base::Result<Config> Load();

// Load, for what acts as the device: a file without its device id, relay address or control-plane
// URL fails at once with "config <path> is incomplete (no <key>) — run: velto login --token <key>",
// instead of later with an empty address.
base::Result<Config> LoadEnrolled();

// Writes config.json whole, owner-only, with all four keys: pretty-printed with two-space
// indentation, <, > and & escaped, no newline at the end. The old file is replaced in one step,
// so a failed Save leaves it as it was.
base::Status Save(const Config& config);

}  // namespace velto::config
