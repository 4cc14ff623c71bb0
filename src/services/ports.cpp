/*
 * Answers questions about local services from one constant table, which the lookups search by
 * exact name and KnownPorts copies out sorted. The scan list starts as that copy and the user's
 * entries are laid over it, so an override never alters the table or what PortForService returns.
 * Nothing is cached between calls.
 */
#include "services/ports.h"

#include "services/ports_internal.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "env/variables.h"

namespace velto::services {
namespace {

struct KnownService {
  std::string_view name;
  int port;
  std::optional<Probe> probe;
};

// The size is written out: a count above the number of rows would add nameless rows with port 0.
constexpr std::array<KnownService, 6> kKnownServices{{
    {"ollama", 11434, Probe{"/api/version", "\"version\""}},
    {"lmstudio", 1234, Probe{"/v1/models", "\"data\""}},
    {"comfyui", 8188, Probe{"/system_stats", "\"system\""}},
    {"jupyter", 8888, Probe{"/api/status", "\"started\""}},
    {"open-webui", 3000, Probe{"/health", "\"status\""}},
    {"workspace", 7000, std::nullopt},
}};

// The pointer leads into the constant table, so it stays valid for the whole run; null means
// unknown.
const KnownService* FindKnown(std::string_view name) {
  const auto it = std::ranges::find(kKnownServices, name, &KnownService::name);
  return it == kKnownServices.end() ? nullptr : &*it;
}

// Decimal with an optional sign, the whole text; nothing else.
bool ParsePort(std::string_view text, int& port) {
  // from_chars takes a minus but no plus, so one plus is dropped here: "+8080" gives 8080, while
  // "++1" fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "80x", the range check "0", "-5" and "70000". On
  // failure port keeps its old value.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
    return false;
  port = static_cast<int>(value);
  return true;
}

}  // namespace

int PortForService(std::string_view name) {
  const KnownService* known = FindKnown(name);
  return known ? known->port : 0;
}

std::optional<Probe> ProbeFor(std::string_view name) {
  const KnownService* known = FindKnown(name);
  return known ? known->probe : std::nullopt;
}

std::vector<Service> KnownPorts() {
  std::vector<Service> list;
  for (const auto& known : kKnownServices) list.push_back({std::string(known.name), known.port});
  std::ranges::sort(list, {}, &Service::Name);
  return list;
}

std::string Describe(const std::vector<Service>& list) {
  std::string text;
  for (const Service& service : list) {
    if (!text.empty()) text += ", ";
    text += service.Port > 0 ? fmt::format("{} ({})", service.Name, service.Port) : service.Name;
  }
  return text;
}

std::vector<Service> internal::ParseOverrides(std::string_view value) {
  std::vector<Service> result;
  value = base::TrimSpace(value);
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view piece = base::TrimSpace(value.substr(0, comma));
    // The rest is cut off before any continue below, so a bad piece cannot stall the loop.
    // "a:1,,b:2" yields a and b; the empty middle piece has no colon.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const auto colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = base::TrimSpace(piece.substr(0, colon));
    int port = 0;
    if (!ParsePort(base::TrimSpace(piece.substr(colon + 1)), port) || name.empty()) continue;
    result.push_back({std::string(name), port});
  }
  return result;
}

std::vector<Service> overrides() { return internal::ParseOverrides(env::Services()); }

std::vector<Service> targets() {
  std::vector<Service> list = KnownPorts();
  for (auto& extra : overrides()) {
    // The search covers entries already appended, so "x:1,x:2" leaves one x, with port 2. A
    // re-ported known service keeps its name, and with it its probe.
    const auto same = std::ranges::find(list, extra.Name, &Service::Name);
    if (same != list.end())
      same->Port = extra.Port;
    else
      list.push_back(std::move(extra));
  }
  return list;
}

}  // namespace velto::services
