#include "standins/process_filter.h"

#include <string_view>

#include "base/text.h"
#include "platform/account.h"

namespace velto::standins {
namespace {

struct Comparison {
  std::string_view key;
  std::string_view value;
};

// "<key> eq <value>", the only operator we know; spaces around each part do not count.
std::optional<Comparison> ParseEquality(std::string_view filter) {
  filter = base::TrimSpace(filter);
  const std::size_t key_end = filter.find(' ');
  if (key_end == std::string_view::npos) return std::nullopt;
  const std::string_view rest = base::TrimSpace(filter.substr(key_end));
  const std::size_t op_end = rest.find(' ');
  if (op_end == std::string_view::npos || !base::EqualFold(rest.substr(0, op_end), "eq"))
    return std::nullopt;
  const std::string_view value = base::TrimSpace(rest.substr(op_end));
  if (value.empty()) return std::nullopt;
  return Comparison{.key = filter.substr(0, key_end), .value = value};
}

// Whether user ("DOMAIN\user" or "user") names the account we run as.
bool IsOurAccount(std::string_view user) {
  const auto ours = platform::CurrentAccountName();
  if (!ours) return false;
  if (user.find('\\') != std::string_view::npos) return base::EqualFold(user, *ours);
  const std::size_t separator = ours->rfind('\\');
  return base::EqualFold(
      user, std::string_view(*ours).substr(separator == std::string::npos ? 0 : separator + 1));
}

}  // namespace

std::optional<ProcessFilter> ParseFilters(std::span<const std::string> filters) {
  ProcessFilter parsed;
  for (const std::string& filter : filters) {
    const auto comparison = ParseEquality(filter);
    if (!comparison) return std::nullopt;
    if (base::EqualFold(comparison->key, "IMAGENAME")) {
      parsed.image = std::string(comparison->value);
    } else if (base::EqualFold(comparison->key, "USERNAME")) {
      parsed.user = std::string(comparison->value);
    } else {
      return std::nullopt;
    }
  }
  return parsed;
}

// Each stand-in desktop stands for one user's session, so the user we run as owns only our
// desktop's processes; another desktop's belong to users whose names we cannot know.
base::Result<std::vector<ProcessEntry>> SelectProcesses(const ProcessFilter& filter) {
  if (filter.user && !IsOurAccount(*filter.user)) return std::vector<ProcessEntry>{};
  auto processes = ListProcesses(filter.user ? Desktops::Ours : Desktops::All);
  if (!processes) return processes;
  if (filter.image) {
    std::erase_if(*processes, [&](const ProcessEntry& process) {
      return !base::EqualFold(process.image, *filter.image);
    });
  }
  return processes;
}

}  // namespace velto::standins
