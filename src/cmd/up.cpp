#include <cstdio>

#include "agent/run.h"
#include "agent/upgrade.h"
#include "cmd/actions.h"
#include "cmd/flags.h"
#include "platform/console.h"
#include "platform/process.h"

namespace velto::cmd {
namespace {

// The agent until Ctrl-C or the like; the console's requests to end are caught only while it runs.
base::Result<agent::AgentEnd> RunUntilStopped() {
  auto console = platform::ConsoleStopRequests::Catch();
  if (!console) return std::unexpected(console.error());
  auto ended = agent::RunAgent(up_flags.log_file, (*console)->token(), up_flags.proxy);
  if (ended && *ended == agent::AgentEnd::Stopped)
    (void)platform::WriteStandardOutput("Disconnected.\n");
  return ended;
}

}  // namespace

base::Status RunUp(const Args&) {
  auto ended = RunUntilStopped();
  if (!ended) return std::unexpected(ended.error());
  if (*ended == agent::AgentEnd::ForcedUpgrade) {
    const std::string notice = agent::ForcedUpgradeNotice();
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
    // The notice is the whole message: the command tree adds no "Error:" line to a reported one.
    return std::unexpected(
        base::Error(agent::ForcedUpgradeError().text(), base::ErrorKind::Reported));
  }
  return base::Ok();
}

}  // namespace velto::cmd
