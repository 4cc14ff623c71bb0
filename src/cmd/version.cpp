/*
 * Prints the version built into the agent and ignores its arguments.
 */
#include <fmt/format.h>

#include "buildinfo/settings.h"
#include "cmd/actions.h"

namespace velto::cmd {

base::Status RunVersion(const Args&) {
  fmt::print("velto agent {}\n", buildinfo::kVersion);
  return base::Ok();
}

}  // namespace velto::cmd
