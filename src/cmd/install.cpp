#include <cctype>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "autostart/autostart.h"
#include "cmd/actions.h"
#include "cmd/flags.h"
#include "config/config.h"

namespace velto::cmd {
namespace {

// Asks on the console; only a single word "y" or "yes" (any case) is a yes. End of input, an empty
// line or more than one word is a no.
bool confirm(const std::string& question) {
  fmt::print("{} [y/N] ", question);
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  std::istringstream words(line);
  std::string answer, extra;
  if (!(words >> answer) || (words >> extra)) return false;
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

}  // namespace

base::Status RunInstall(const Args&) {
  if (!config::Load()) return base::Fail("this machine is not enrolled yet — run 'velto login --token <key>' first");
  if (!install_flags.autostart_only) return base::Fail("velto install is not available in this build yet");
  if (auto installed = autostart::Install(""); !installed) return installed;
  fmt::print("✓  veltora will start with Windows.\n");
  return base::Ok();
}

base::Status RunUninstall(const Args&) {
  if (!uninstall_flags.yes && !confirm("Remove veltora from this machine?")) {
    fmt::print("Left alone.\n");
    return base::Ok();
  }
  if (!uninstall_flags.autostart_only) return base::Fail("velto uninstall is not available in this build yet");
  if (auto removed = autostart::Uninstall(); !removed) return removed;
  fmt::print("✓  veltora no longer starts with Windows.\n");
  return base::Ok();
}

}  // namespace velto::cmd
