#pragma once
// The agent running on this machine, in the background or in a console, as it publishes its state
// for other processes: the lines that `velto status` and `velto service status` share.
#include <string>
#include <vector>

#include "services/ports.h"
#include "status/publish.h"

namespace velto::cmd {

// What the running agent last published; not running when nothing usable is there.
status::PublishedStatus LiveAgent();

// The services of the record with their ports: as the agent published them, else as this process
// knows them.
std::vector<services::Service> SharedServices(const status::PublishedStatus& live);

// "Connected via QUIC to <relay> since <local time>".
std::string ConnectedLine(const status::Snapshot& record);
// "Device: <host name> (<id>)"; empty before the first registration.
std::string DeviceLine(const status::Snapshot& record);
// "Sharing: ollama (11434), jupyter (8888)", or "Sharing: no local AI services found".
std::string SharingLine(const status::PublishedStatus& live);

}  // namespace velto::cmd
