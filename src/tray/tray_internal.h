#pragma once
// The tray's parts, open to the tests: the menu, what it shows for a status, and the tray run with
// its surroundings given.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "status/status.h"
#include "tray/notification_area.h"
#include "tray/tray.h"

namespace velto::tray {

// What the tray reads and starts outside itself; the defaults are the real ones.
struct Surroundings {
  std::function<status::Snapshot()> status;
  std::function<base::Result<std::string>()> log_path;
  std::function<base::Result<std::string>(std::stop_token)> latest_release;
  std::function<void(const std::string& target)>
      open;  // an address or a file, by the desktop's handler
  std::function<base::Result<std::string>()> program_path;
  // Starts the console program at this path with "update" where the user can watch it.
  std::function<void(const std::string& program)> start_update;
  std::chrono::milliseconds status_period{};
  std::chrono::milliseconds update_period{};

  static Surroundings Real();
};

struct Menu {
  ItemId status = -1, sharing = -1, dashboard = -1, log = -1, version = -1, update = -1, quit = -1;
};

// Adds the menu's items and separators, in their order and initial states.
Menu BuildMenu(NotificationArea& area, const std::string& version);

// Shows a status copy: icon, status item, tooltip, sharing item.
void apply(NotificationArea& area, const Menu& menu, const status::Snapshot& status);

// Shows that the relay no longer accepts this version, and offers the update.
void ShowVersionRefused(NotificationArea& area, const Menu& menu);

// Text up to the first line feed, cut to 87 bytes and "…" when longer than 90 bytes, never inside a
// UTF-8 character.
std::string firstLine(std::string_view text);

void Run(NotificationArea& area, const std::string& version, const AgentStarter& start_agent,
         std::stop_token stop, const Surroundings& surroundings);

}  // namespace velto::tray
