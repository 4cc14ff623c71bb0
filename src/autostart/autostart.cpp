#include "autostart/autostart.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "autostart/task_definition.h"
#include "base/text.h"
#include "buildinfo/settings.h"
#include "config/config.h"
#include "platform/account.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace velto::autostart {
namespace {

using base::Result;
using base::Status;
using internal::joinArgs;

// The name an earlier version registered its task under; removed by every install and uninstall.
constexpr const char* kLegacyTaskNames[] = {"Velto Agent"};
constexpr const char* kLogFileName = "agent.log";

// Set by Install for the rest of the command: the folder the programs are about to live in.
std::string& InstallDirOverride() {
  static std::string dir;
  return dir;
}

// How a system program ended: failure is empty when it ran and exited with status 0.
struct ProgramRun {
  std::string failure{};
  std::string output{};
  bool ok() const { return failure.empty(); }
  // The output without surrounding white space, lowercased, for matching the system's words.
  std::string Folded() const {
    std::string text(base::TrimSpace(output));
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  }
};

// Runs a system program found on the search path by its full path, with its standard output and
// error captured together.
ProgramRun RunCaptured(const char* program, const std::vector<std::string>& args) {
  auto path = platform::FindProgram(program);
  if (!path) return ProgramRun{.failure = path.error().text()};
  auto run = platform::RunProgramCaptured(*path, args);
  if (!run) return ProgramRun{.failure = run.error().text()};
  return ProgramRun{.failure = run->status.success() ? "" : run->status.Text(),
                    .output = std::move(run->output)};
}

// The filter that keeps tasklist and taskkill to this user's processes: both see every user's on a
// shared machine, and an elevated taskkill ends them. nullopt when the account cannot be named.
std::optional<std::string> OurUserFilter() {
  auto account = platform::CurrentAccountName();
  if (!account) return std::nullopt;
  return fmt::format("USERNAME eq {}", *account);
}

// Runs a system program whose output and result nobody needs.
void RunIgnored(const char* program, const std::vector<std::string>& args) {
  if (auto path = platform::FindProgram(program)) (void)platform::RunProgramQuiet(*path, args);
}

struct DaemonCommand {
  std::string program;
  std::vector<std::string> args;
};

// The windowless agent beside program, if it is there.
std::optional<std::string> siblingDaemon(const std::string& program) {
  std::string daemon = platform::JoinPath(platform::DirName(program), buildinfo::kDaemonFileName);
  if (!platform::IsNonDirectory(daemon)) return std::nullopt;
  return daemon;
}

// What the task runs: the windowless agent when it lies beside the program (in the install folder
// once installed), else the program itself as "up"; both log to LogPath.
Result<DaemonCommand> daemonPath() {
  auto self = platform::ExecutablePath();
  if (!self) return base::Wrap("locate this executable: ", self.error());
  std::string program = platform::ResolveSymlinks(*self).value_or(*self);
  if (!InstallDirOverride().empty())
    program = platform::JoinPath(InstallDirOverride(), buildinfo::kProgramFileName);
  auto log = LogPath();
  if (!log) return std::unexpected(log.error());
  if (auto daemon = siblingDaemon(program)) return DaemonCommand{*daemon, {"--log-file", *log}};
  return DaemonCommand{program, {"up", "--log-file", *log}};
}

// The task file for schtasks /XML, in the temporary directory; the caller removes it.
Result<std::string> writeTaskXML(const DaemonCommand& command) {
  auto account = platform::CurrentAccountName();
  if (!account) return base::Wrap("current user: ", account.error());
  auto dir = platform::TempDir();
  if (!dir) return std::unexpected(dir.error());
  const std::string document = internal::TaskDocument(*account, command.program, command.args);
  auto path = platform::WriteNewFile(*dir, "velto-task-", ".xml", base::Utf16LEFile(document));
  if (!path) return std::unexpected(path.error());
  return platform::CleanPath(*path);
}

void removeLegacyTasks() {
  for (const char* name : kLegacyTaskNames) {
    RunIgnored("schtasks", {"/End", "/TN", name});
    RunIgnored("schtasks", {"/Delete", "/TN", name, "/F"});
  }
}

Status install() {
  auto command = daemonPath();
  if (!command) return std::unexpected(command.error());
  auto task_file = writeTaskXML(*command);
  if (!task_file) return std::unexpected(task_file.error());
  const ProgramRun created =
      RunCaptured("schtasks", {"/Create", "/TN", kTaskName, "/XML", *task_file, "/F"});
  (void)platform::RemoveFile(*task_file);
  if (!created.ok())
    return base::Failf("schtasks create: {}: {}", created.failure, base::TrimSpace(created.output));
  removeLegacyTasks();
  return base::Ok();
}

Status start() {
  const ProgramRun run = RunCaptured("schtasks", {"/Run", "/TN", kTaskName});
  if (run.ok() || run.Folded().find("already running") != std::string::npos) return base::Ok();
  return base::Failf("schtasks run: {}: {}", run.failure, base::TrimSpace(run.output));
}

void stop() { RunIgnored("schtasks", {"/End", "/TN", kTaskName}); }

Status uninstall() {
  stop();
  EndWindowlessAgents();
  removeLegacyTasks();
  const ProgramRun deleted = RunCaptured("schtasks", {"/Delete", "/TN", kTaskName, "/F"});
  if (deleted.ok() || deleted.Folded().find("cannot find") != std::string::npos) return base::Ok();
  return base::Failf("schtasks delete: {}: {}", deleted.failure, base::TrimSpace(deleted.output));
}

TaskReport status() {
  const ProgramRun query = RunCaptured("schtasks", {"/Query", "/TN", kTaskName, "/FO", "LIST"});
  if (!query.ok()) return TaskReport{.detail = "not registered with Task Scheduler"};
  return TaskReport{
      .registered = true,
      .running = WindowlessAgentListed(),
      .detail = fmt::format("Task Scheduler task {}, starts at logon", base::Quote(kTaskName))};
}

}  // namespace

Status Install(const std::string& install_dir) {
  InstallDirOverride() = install_dir;
  if (auto installed = install(); !installed) return installed;
  return start();
}

Status Uninstall() { return uninstall(); }

Status Start() { return start(); }

void Stop() { stop(); }

TaskReport Report() { return status(); }

void EndWindowlessAgents() {
  const auto ours = OurUserFilter();
  if (!ours) return;  // without it, an elevated taskkill would end every user's agents
  RunIgnored("taskkill", {"/F", "/FI", *ours, "/IM", buildinfo::kDaemonFileName});
}

bool WindowlessAgentListed() {
  const auto ours = OurUserFilter();
  if (!ours) return false;
  const ProgramRun listed = RunCaptured(
      "tasklist",
      {"/FI", fmt::format("IMAGENAME eq {}", buildinfo::kDaemonFileName), "/FI", *ours, "/NH"});
  return listed.ok() && listed.output.find(buildinfo::kDaemonFileName) != std::string::npos;
}

Result<std::string> LogPath() {
  auto dir = config::Dir();
  if (!dir) return std::unexpected(dir.error());
  return platform::JoinPath(*dir, kLogFileName);
}

}  // namespace velto::autostart
