/*
 * Parses the command line by hand in one pass from left to right. The first help request or error
 * returns at once with a message and an exit status; otherwise the collected options come back
 * without a status.
 */
#include "daemon/options.h"

#include <string_view>

namespace velto::daemon {
namespace {

constexpr std::string_view kUsage =
    "Usage of veltod:\n"
    "  -log-file string\n"
    "    \twrite output to this file\n";

ParsedOptions Refuse(std::string_view why) {
  return {.exit_status = 2, .message = std::string(why) + "\n" + std::string(kUsage)};
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = arg.substr(dashes);
    // Refuses "--=x" and "---x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Refuse("bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    // Splits at the first "=" only, so "-log-file=a=b" yields "a=b".
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "h" || name == "help") return {.exit_status = 0, .message = std::string(kUsage)};
    if (name != "log-file") return Refuse("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 == args.size()) return Refuse("flag needs an argument: -" + std::string(name));
      // Takes the next argument even if it starts with a dash, and moves i past it so that it is
      // not parsed again.
      value = args[++i];
    }
    parsed.options.log_file = std::string(*value);
  }
  return parsed;
}

}  // namespace velto::daemon
