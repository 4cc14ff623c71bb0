#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "appreg/appreg.h"
#include "autostart/autostart.h"
#include "buildinfo/settings.h"
#include "cmd/actions.h"
#include "cmd/flags.h"
#include "cmd/install_folder.h"
#include "config/config.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace velto::cmd {
namespace {

using namespace std::chrono_literals;

// A program that could not be replaced while it ran keeps running from its file renamed to this.
constexpr std::string_view kReplacedSuffix = ".old";
// The folder an earlier version installed into, under LOCALAPPDATA.
constexpr const char* kLegacyFolderName = "Velto";
constexpr unsigned kFolderMode = 0755;
constexpr unsigned kProgramMode = 0755;
// About 3 s for the stopped agent to be gone before its program is replaced anyway.
constexpr int kStopPolls = 20;
constexpr auto kStopPollInterval = 150ms;

// Deletes what earlier installs moved aside, now that nothing runs from it any more; what still
// runs stays until next time.
void SweepReplaced(const std::string& dir) {
  const auto entries = platform::ListDirectory(dir);
  if (!entries) return;
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.name.ends_with(kReplacedSuffix))
      (void)platform::RemoveAll(platform::JoinPath(dir, entry.name));
  }
}

// Ends the agent so that its program can be replaced: the task's instance, then any other one.
void StopRunningAgent() {
  autostart::Stop();
  autostart::EndWindowlessAgents();
  for (int poll = 0; poll < kStopPolls && autostart::WindowlessAgentListed(); ++poll) {
    std::this_thread::sleep_for(kStopPollInterval);
  }
}

base::Status CopyProgram(const std::string& source, const std::string& destination) {
  auto data = platform::ReadFile(source);
  if (!data) return base::Wrap(fmt::format("read {}: ", source), data.error());
  return platform::ReplaceFileWhole(destination, *data, kProgramMode,
                                    destination + std::string(kReplacedSuffix));
}

// The installed programs and where each comes from: the console program is the running one, under
// its own name whatever the download was called, so the install folder never lacks it; the
// windowless agent is the one beside it, when there is one.
base::Status CopyPrograms(const std::string& program, const std::string& dir) {
  if (auto copied = CopyProgram(program, platform::JoinPath(dir, buildinfo::kProgramFileName));
      !copied)
    return copied;
  const std::string daemon =
      platform::JoinPath(platform::DirName(program), buildinfo::kDaemonFileName);
  if (!platform::IsNonDirectory(daemon)) return base::Ok();
  return CopyProgram(daemon, platform::JoinPath(dir, buildinfo::kDaemonFileName));
}

void RemoveLegacyInstallDir(const std::string& dir) {
  const auto local = platform::GetEnvironment("LOCALAPPDATA");
  if (!local || local->empty()) return;
  const std::string legacy = platform::JoinPath(*local, kLegacyFolderName);
  if (platform::SameFolder(legacy, dir)) return;
  (void)platform::RemoveAll(legacy);
}

struct Relocation {
  std::string dir;     // the install folder
  bool moved = false;  // the programs were copied there
};

// Puts the programs in the install folder unless they run from there already.
base::Result<Relocation> Relocate() {
  auto dir = CanonicalDir();
  if (!dir) return std::unexpected(dir.error());
  auto program = platform::ExecutablePath();
  if (!program) return std::unexpected(program.error());
  SweepReplaced(*dir);
  if (platform::SameFolder(platform::DirName(*program), *dir)) return Relocation{*dir};
  StopRunningAgent();
  if (auto made = platform::CreateDirectoriesWithMode(*dir, kFolderMode); !made) {
    return base::Wrap(fmt::format("create {}: ", *dir), made.error());
  }
  if (auto copied = CopyPrograms(*program, *dir); !copied) return std::unexpected(copied.error());
  RemoveLegacyInstallDir(*dir);
  return Relocation{*dir, true};
}

void PrintInstalled(const Relocation& relocation) {
  const std::string detail = autostart::Report().detail;
  const std::string log = autostart::LogPath().value_or("");
  std::string text = "\n✓  veltora is installed and running.\n";
  if (relocation.moved) text += fmt::format("   Installed in: {}\n", relocation.dir);
  if (!detail.empty()) text += fmt::format("   {}\n", detail);
  if (!log.empty()) text += fmt::format("   Logs: {}\n", log);
  text += fmt::format("\n   Your machine is at {}/dashboard\n", buildinfo::kDashboardURL);
  text += "   Remove it from your system's app list, or run: velto uninstall\n";
  fmt::print("{}", text);
}

}  // namespace

base::Status RunInstall(const Args&) {
  if (!config::LoadEnrolled())
    return base::Fail("this machine is not enrolled yet — run 'velto login --token <key>' first");
  if (install_flags.autostart_only) {
    if (auto installed = autostart::Install(""); !installed) return installed;
    fmt::print("✓  veltora will start with Windows.\n");
    return base::Ok();
  }
  auto relocation = Relocate();
  if (!relocation) return std::unexpected(relocation.error());
  if (auto installed = autostart::Install(relocation->dir); !installed) return installed;
  if (auto registered = appreg::Register(relocation->dir, buildinfo::kVersion); !registered)
    return registered;
  PrintInstalled(*relocation);
  return base::Ok();
}

}  // namespace velto::cmd
