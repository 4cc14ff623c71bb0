// velto update: compares our version with the newest release and, when ours is older, has the
// update package fetch, check and install it, telling the user each step.
#include <cstdio>
#include <stop_token>

#include <fmt/format.h>

#include "buildinfo/settings.h"
#include "cmd/actions.h"
#include "cmd/flags.h"
#include "cmd/update_progress.h"
#include "platform/console.h"
#include "release/release.h"
#include "update/update.h"

namespace velto::cmd {
namespace {

void Say(std::string_view text) {
  fmt::print("{}", text);
  std::fflush(stdout);
}

base::Status Install(const std::string& version, std::stop_token stop) {
  ProgressLine progress;
  const auto on_step = [&](update::Step step) {
    switch (step) {
      case update::Step::Downloading:
        Say(fmt::format("Downloading {}…\n", version));
        break;
      case update::Step::Downloaded:
        progress.Finish();
        break;
      case update::Step::Installing:
        Say("Installing…\n");
        break;
    }
  };
  return update::Install(
      {.version = version, .progress = progress.Callback(), .on_step = on_step, .stop = stop});
}

}  // namespace

base::Status RunUpdate(const Args&) {
  auto latest = release::Latest();
  if (!latest) return std::unexpected(latest.error());
  fmt::print("Installed: {}\nLatest:    {}\n\n", buildinfo::kVersion, *latest);
  if (!release::IsOlder(buildinfo::kVersion, *latest)) {
    fmt::print("Already up to date.\n");
    return base::Ok();
  }
  if (update_flags.check) {
    fmt::print("Update available. Install it with: velto update\n");
    return base::Ok();
  }
  // A Ctrl-C ends the download rather than the program, so that the folder still goes away.
  auto console = platform::ConsoleStopRequests::Catch();
  if (!console) return std::unexpected(console.error());
  return Install(*latest, (*console)->token());
}

}  // namespace velto::cmd
