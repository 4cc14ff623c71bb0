#include "daemon/daemon.h"

#include <cstdio>

#include "agent/run.h"
#include "agent/upgrade.h"
#include "base/log.h"
#include "buildinfo/settings.h"
#include "daemon/options.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "tray/tray.h"

namespace velto::daemon {
namespace {

// Started without a log file, by a double-click most likely: say what this program is.
void explainNoWindow() {
  platform::ShowInformationBox(
      "veltora",
      std::string(
          "veltora runs in the background — there is no window to open.\n\n"
          "If this machine is already set up, it is connected right now. You can see it at\n") +
          buildinfo::kDashboardURL +
          "\n\nTo set it up, or to check on it, use velto.exe next to this file:\n\n"
          "    velto service status\n    velto service install");
}

// The agent for the life of the tray. What ends it early goes to the log file (when it could be
// opened): once through the logger, once bare. The tray stays either way: a refused version leaves
// it offering the update, where ending the process would leave the user nothing to click.
tray::AgentOutcome StartAgent(const std::string& log_file, std::stop_token stop) {
  auto ended = agent::RunAgent(log_file, stop);
  tray::AgentOutcome outcome = tray::AgentOutcome::Ended;
  if (ended && *ended == agent::AgentEnd::ForcedUpgrade) {
    const std::string notice = agent::ForcedUpgradeNotice();
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    outcome = tray::AgentOutcome::VersionRefused;
  } else if (!ended) {
    base::log::Write(ended.error().text());
    std::fprintf(stderr, "%s\n", ended.error().text().c_str());
  }
  std::fflush(stderr);
  return outcome;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  const ParsedOptions parsed = ParseOptions(args);
  if (parsed.exit_status) {
    std::fwrite(parsed.message.data(), 1, parsed.message.size(), stderr);
    return *parsed.exit_status;
  }
  if (parsed.options.log_file.empty()) {
    explainNoWindow();
    return 0;
  }
  // SIGTERM and the like (the session ending, Task Scheduler's end) quit like the menu's Quit, so
  // the relay sees the connection closed at once. Without them the tray still runs.
  auto requests = platform::ConsoleStopRequests::Catch();
  std::stop_token stop = requests ? (*requests)->token() : std::stop_token();
  const std::string log_file = parsed.options.log_file;
  tray::Run(
      buildinfo::kVersion,
      [&](std::stop_token agent_stop) { return StartAgent(log_file, agent_stop); }, stop);
  return 0;
}

}  // namespace velto::daemon
