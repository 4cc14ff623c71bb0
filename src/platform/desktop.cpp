/*
 * Opens an address or file through the system's own opener: the platform branch picks program and
 * arguments, and the lookup and start checks are shared.
 */
#include "platform/desktop.h"

#include "platform/process.h"

namespace velto::platform {

base::Status OpenWithDefaultHandler(const std::string& target) {
#ifdef _WIN32
  auto program = FindProgram("rundll32");
  const std::vector<std::string> args = {"url.dll,FileProtocolHandler", target};
#else
  auto program = FindProgram("xdg-open");
  const std::vector<std::string> args = {target};
#endif
  if (!program) return std::unexpected(program.error());
  if (auto started = StartDetached(*program, args); !started)
    return std::unexpected(started.error());
  // Success means only that the opener was started, not that target opened.
  return base::Ok();
}

}  // namespace velto::platform
