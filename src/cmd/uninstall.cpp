#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "appreg/appreg.h"
#include "autostart/autostart.h"
#include "cmd/actions.h"
#include "cmd/flags.h"
#include "cmd/install_folder.h"
#include "config/config.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace velto::cmd {
namespace {

using namespace std::chrono_literals;

// The copy that removes the install folder from outside it.
#ifdef _WIN32
constexpr const char* kRelaunchFileName = "velto-uninstall.exe";
#else
constexpr const char* kRelaunchFileName = "velto-uninstall";
#endif
constexpr unsigned kRelaunchMode = 0755;
// About 5 s for the process that started the copy to end and let go of its program file.
constexpr int kRemovalAttempts = 25;
constexpr auto kRemovalInterval = 200ms;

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

// Where the copy lives; an earlier uninstall's may still be there.
base::Result<std::string> RelaunchCopyPath() {
  auto temp = platform::TempDir();
  if (!temp) return std::unexpected(temp.error());
  return platform::JoinPath(*temp, kRelaunchFileName);
}

// Whether this process runs the program file at path.
bool RunningFrom(const std::string& path) {
  auto self = platform::ExecutablePath();
  if (!self) return false;
  const auto resolved_self = platform::ResolveSymlinks(*self);
  const auto resolved_path = platform::ResolveSymlinks(path);
  return resolved_self && resolved_path && platform::SameFolder(*resolved_self, *resolved_path);
}

// Hands the uninstall to a copy of this program in the temporary directory, which can delete the
// install folder once this process has ended. The copy is made anew, never written through
// whatever someone else left under its name in a directory others share.
base::Status RelaunchOutsideInstallDir(const std::string& dir) {
  auto program = platform::ExecutablePath();
  if (!program) return std::unexpected(program.error());
  auto data = platform::ReadFile(*program);
  if (!data) return std::unexpected(data.error());
  auto copy_path = RelaunchCopyPath();
  if (!copy_path) return std::unexpected(copy_path.error());
  const std::string& copy = *copy_path;
  (void)platform::RemoveFile(copy);  // an earlier uninstall's copy; what cannot go fails the create
  if (auto created = platform::CreateNewFile(copy, *data, kRelaunchMode); !created) return created;
  std::vector<std::string> args = {"uninstall", "--yes", "--program-dir", dir};
  if (uninstall_flags.purge) args.emplace_back("--purge");
  std::fflush(stdout);
  if (auto started = platform::StartSharingOutput(copy, args); !started)
    return std::unexpected(started.error());
  return base::Ok();
}

// Retries while the process that started this one still holds its program file in the folder.
base::Status ScheduleRemoval(const std::string& folder) {
  base::Status removed;
  for (int attempt = 0; attempt < kRemovalAttempts; ++attempt) {
    removed = platform::RemoveAll(folder);
    if (removed) return removed;
    std::this_thread::sleep_for(kRemovalInterval);
  }
  return base::Wrap(fmt::format("could not remove {} (delete it by hand): ", folder),
                    removed.error());
}

// Only the install folder is ever deleted, whatever folder the command line names, and by its own
// name: on a system that tells letter case apart another spelling names no folder at all.
base::Status RemoveProgramFolder(const std::string& folder) {
  auto dir = CanonicalDir();
  if (!dir) return base::Wrap(fmt::format("not removing {}: ", folder), dir.error());
  if (!platform::SameFolder(folder, *dir)) {
    return base::Failf("not removing {}: only the install folder {} is removed", folder, *dir);
  }
  return ScheduleRemoval(*dir);
}

// The removal of everything else, with what could not be done.
std::vector<std::string> RemoveInstallation(const std::string& program_dir) {
  std::vector<std::string> notes;
  const auto note = [&](const base::Status& done) {
    if (!done) notes.push_back(done.error().text());
  };
  note(autostart::Uninstall());
  note(appreg::Unregister());
  if (uninstall_flags.purge) {
    if (auto dir = config::Dir()) note(platform::RemoveAll(*dir));
  }
  if (!program_dir.empty()) note(RemoveProgramFolder(program_dir));
  return notes;
}

}  // namespace

// The copy cannot delete its own file while it runs on Windows, so the next run of velto does.
void RemoveLeftoverUninstaller() {
  auto copy = RelaunchCopyPath();
  if (!copy || !platform::IsNonDirectory(*copy) || RunningFrom(*copy)) return;
  (void)platform::RemoveFile(*copy);
}

base::Status RunUninstall(const Args&) {
  if (!uninstall_flags.yes && !confirm("Remove veltora from this machine?")) {
    fmt::print("Left alone.\n");
    return base::Ok();
  }
  if (uninstall_flags.autostart_only) {
    if (auto removed = autostart::Uninstall(); !removed) return removed;
    fmt::print("✓  veltora no longer starts with Windows.\n");
    return base::Ok();
  }
  std::string program_dir = uninstall_flags.program_dir;
  if (program_dir.empty()) {
    if (const auto installed = InstalledDir()) {
      if (RelaunchOutsideInstallDir(*installed)) return base::Ok();
      program_dir = *installed;
    }
  }
  const std::vector<std::string> notes = RemoveInstallation(program_dir);
  fmt::print("✓  veltora removed. This machine will show as offline.\n");
  if (!uninstall_flags.purge)
    fmt::print("   Your enrollment key was kept — reinstalling will not need a new one.\n");
  for (const std::string& text : notes) fmt::print("   note: {}\n", text);
  return base::Ok();
}

}  // namespace velto::cmd
