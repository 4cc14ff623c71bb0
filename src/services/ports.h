#pragma once
// The local AI tools the agent knows by name, each on its well-known loopback port, and the
// list a scan walks: the known services plus the entries VELTO_SERVICES adds or re-ports.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto::services {

// One local service: the unit of scan results and of the service report.
struct Service {
  std::string Name;
  int Port = 0;

  bool operator==(const Service&) const = default;
};

// Port of a known service; 0 when the name is not known. Names match exactly.
int PortForService(std::string_view name);

// The known services sorted by name.
std::vector<Service> KnownPorts();

// Services named by VELTO_SERVICES ("name:port,name:port"), read anew on every call; malformed
// pieces are dropped silently.
std::vector<Service> overrides();

// The same parsing, of a given value.
std::vector<Service> parseOverrides(std::string_view value);

// KnownPorts with overrides applied: a known (or already added) name takes the override's port
// in place, a new name is appended.
std::vector<Service> targets();

}  // namespace velto::services
