#pragma once
// The local AI tools the agent knows by name, each on its well-known loopback port with the probe
// that tells it from another program on that port, and the list a scan walks: the known services
// plus the entries VELTO_SERVICES adds or re-ports.
#include <cstdint>
#include <optional>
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

// How a service proves that it is what its port says: GET <path> answers 2xx with the marker in
// its body.
struct Probe {
  std::string_view path;
  std::string_view marker;
};

// Port of a known service; 0 when the name is not known. Names match exactly.
int PortForService(std::string_view name);

// The probe of a known service; nullopt for a name without one (any other name, or a known service
// that its port alone identifies).
std::optional<Probe> ProbeFor(std::string_view name);

// The known services sorted by name.
std::vector<Service> KnownPorts();

// Services named by VELTO_SERVICES ("name:port,name:port"), read anew on every call; malformed
// pieces are dropped silently.
std::vector<Service> overrides();

// "ollama (11434), jupyter (8888)": services as people are shown them, in the order given.
std::string Describe(const std::vector<Service>& list);

// KnownPorts with overrides applied: a known (or already added) name takes the override's port
// in place, a new name is appended.
std::vector<Service> targets();

}  // namespace velto::services
