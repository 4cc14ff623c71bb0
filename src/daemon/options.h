#pragma once
// The windowless agent's command line: only --log-file, with one or two dashes, its value next or
// after "="; the first argument that is not an option ends the options.
#include <optional>
#include <string>
#include <vector>

namespace velto::daemon {

struct Options {
  std::string log_file = {};
};

// Either options, or how the program ends at once: its exit status (0 after a help request, 2 after
// a bad command line) and what it writes to standard error.
struct ParsedOptions {
  Options options = {};
  std::optional<int> exit_status = {};
  std::string message = {};
};

ParsedOptions ParseOptions(const std::vector<std::string>& args);

}  // namespace velto::daemon
