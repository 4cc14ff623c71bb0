/*
 * Works out the install folder from the environment on each call and compares the running
 * program's own folder with it, so whether this copy is installed is never stored here, only
 * derived.
 */
#include "cmd/install_folder.h"

#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace velto::cmd {

base::Result<std::string> CanonicalDir() {
  const auto local = platform::GetEnvironment("LOCALAPPDATA");
  if (!local || local->empty()) return base::Fail("LOCALAPPDATA is not set");
  return platform::JoinPath(*local, "veltora");
}

std::optional<std::string> InstalledDir() {
  auto dir = CanonicalDir();
  auto program = platform::ExecutablePath();
  if (!dir || !program) return std::nullopt;
  if (!platform::SameFolder(platform::DirName(*program), *dir)) return std::nullopt;
  return *dir;
}

}  // namespace velto::cmd
