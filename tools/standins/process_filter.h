#pragma once
// The process filters of tasklist and taskkill (/FI) that we know, and the processes they select.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "standins/system.h"

namespace velto::standins {

// "IMAGENAME eq <image>" and "USERNAME eq [<domain>\]<user>"; each is optional, and a process
// must pass every one given.
struct ProcessFilter {
  std::optional<std::string> image;
  std::optional<std::string> user;
};

// The filters given with /FI; nullopt when one is not a filter we know, for which the programs
// say "The search filter cannot be recognized."
std::optional<ProcessFilter> ParseFilters(std::span<const std::string> filters);

// The processes that pass filter, by increasing id. The programs see every user's processes, as
// they do when run elevated: only a USERNAME filter keeps them to one user's.
base::Result<std::vector<ProcessEntry>> SelectProcesses(const ProcessFilter& filter);

}  // namespace velto::standins
