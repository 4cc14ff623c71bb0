#pragma once
// Finds which known local services run on this machine: a loopback port check, then one HTTP
// probe per service whose answer must contain the service's marker text. Keeps no state, so
// several scans may run at the same time.
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "services/ports.h"

namespace velto::scanner {

using services::Service;

// The targets (known services and VELTO_SERVICES) that run here, in target order. A listening
// port whose service fails its probe is logged and left out; a name without probe is reported
// whenever its port accepts connections. A stop request ends the scan between and within probes,
// with nothing found and nothing logged.
std::vector<Service> Scan(std::stop_token stop = {});

// True when a TCP connection to the port succeeds on 127.0.0.1 or, failing that, on ::1
// (300 ms each).
bool listening(int port);

// True when GET http://127.0.0.1:<port><path> answers 2xx, within 2 seconds overall, with the
// marker somewhere in the first 8192 bytes of the body; false at once when stop is requested.
bool answersAs(int port, std::string_view path, std::string_view marker, std::stop_token stop = {});

}  // namespace velto::scanner
