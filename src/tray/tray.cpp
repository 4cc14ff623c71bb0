/*
 * Runs the notification area icon and the work behind it. Run blocks in the area's own loop, whose
 * ready handler builds the menu and starts four threads: the agent, the update check, the click
 * loop and the status poll. Clicks reach the click loop through ClickQueue. One stop source,
 * quitting, ends the threads; the caller's token, the quit item, the ending handler and the return
 * of the area's loop each trip it. The area is called from several of these threads, while the
 * menu's ids are written once, before the threads start.
 */
#include "tray/tray.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "autostart/autostart.h"
#include "base/log.h"
#include "base/sync.h"
#include "buildinfo/settings.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "release/release.h"
#include "tray/icons.h"
#include "tray/tray_internal.h"

namespace velto::tray {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEllipsis = "…";
// Counted in bytes, not characters; the ellipsis alone takes three in UTF-8.
constexpr std::size_t kTooltipLineLimit = 90;

// Clicks travel from the backend's thread, which must not wait, to the click loop.
class ClickQueue {
 public:
  void Push(ItemId id) {
    {
      std::lock_guard lock(mutex_);
      clicks_.push_back(id);
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    ready_.notify_one();
  }

  // The next click, or none once stop is requested.
  std::optional<ItemId> Pop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The wait returns false only with an empty queue, so front() below has a click to read. A
    // plain condition_variable has no wait that takes a stop token.
    if (!ready_.wait(lock, stop, [&] { return !clicks_.empty(); })) return std::nullopt;
    const ItemId id = clicks_.front();
    clicks_.pop_front();
    return id;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<ItemId> clicks_;
};

std::string TransportName(const std::string& transport) {
  if (transport == "quic") return "QUIC";
  if (transport == "wss") return "WSS fallback";
  return transport;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

// A check for a newer release; a failed one changes nothing and says nothing.
void CheckForUpdate(NotificationArea& area, const Menu& menu, const std::string& version,
                    const Surroundings& s, std::stop_token stop) {
  // This runs on a thread of its own, where an escaping exception would end the process.
  try {
    auto latest = s.latest_release(stop);
    if (!latest || !release::IsOlder(version, *latest)) return;
    // The item starts hidden without a title, so the title is set before it is shown.
    area.SetTitle(menu.update, "Update to " + *latest);
    area.Show(menu.update);
  } catch (const std::exception& e) {
    base::log::Printf("update check: {}", e.what());
  }
}

// The console program beside this one updates the installation; without it, the download site.
void runUpdate(const Surroundings& s) {
  auto program = s.program_path();
  if (!program) return;
  const std::string console =
      platform::JoinPath(platform::DirName(*program), buildinfo::kProgramFileName);
  if (!platform::IsNonDirectory(console)) {
    s.open(release::BaseURL());
    return;
  }
  s.start_update(console);
}

// Runs on the click loop, so a slow open does not hold up the backend. The quit item is handled by
// the loop itself, and other ids do nothing.
void HandleClick(ItemId id, const Menu& menu, const Surroundings& s) {
  if (id == menu.dashboard) {
    s.open(std::string(buildinfo::kDashboardURL) + "/dashboard");
  } else if (id == menu.log) {
    if (auto path = s.log_path()) s.open(*path);
  } else if (id == menu.update) {
    runUpdate(s);
  }
}

}  // namespace

// A click has no caller to hand an error to, so a failed open or start is logged here.
Surroundings Surroundings::Real() {
  return {
      .status = status::Get,
      .log_path = autostart::LogPath,
      .latest_release = release::Latest,
      .open =
          [](const std::string& target) {
            if (auto opened = platform::OpenWithDefaultHandler(target); !opened)
              base::log::Printf("open {}: {}", target, opened.error().text());
          },
      .program_path = platform::ExecutablePath,
      .start_update =
          [](const std::string& program) {
            if (auto started = platform::StartInNewConsole(program, {"update"}); !started)
              base::log::Printf("{}", started.error().text());
          },
      .status_period = 1s,
      .update_period = 24h,
  };
}

// The sharing and update items are added now, hidden and untitled, so that later code only has to
// fill them in and show them.
Menu BuildMenu(NotificationArea& area, const std::string& version) {
  Menu menu;
  menu.status = area.AddItem("Starting…", "");
  area.Disable(menu.status);
  menu.sharing = area.AddItem("", "");
  area.Disable(menu.sharing);
  area.Hide(menu.sharing);
  area.AddSeparator();
  menu.dashboard = area.AddItem("Open dashboard", "See this machine and its services");
  menu.log = area.AddItem("Open log file", "What the agent has been doing");
  area.AddSeparator();
  menu.version = area.AddItem("Version " + version, "");
  area.Disable(menu.version);
  menu.update = area.AddItem("", "Download and install the newer version");
  area.Hide(menu.update);
  area.AddSeparator();
  menu.quit = area.AddItem("Quit veltora", "Disconnect this machine until the next sign-in");
  return menu;
}

// Sets everything from the snapshot and remembers nothing, so it can be repeated at each poll. A
// state other than the two named ones is shown as not connected.
void apply(NotificationArea& area, const Menu& menu, const status::Snapshot& status) {
  if (status.State == "connected") {
    area.SetIcon(ConnectedIcon());
    area.SetTitle(menu.status, "Connected");
    area.SetTooltip("veltora — connected via " + TransportName(status.Transport));
  } else if (status.State == "connecting") {
    area.SetIcon(IdleIcon());
    area.SetTitle(menu.status, "Connecting…");
    area.SetTooltip("veltora — connecting");
  } else {
    area.SetIcon(IdleIcon());
    area.SetTitle(menu.status, "Not connected");
    area.SetTooltip(status.LastError.empty() ? "veltora — not connected"
                                             : "veltora — " + firstLine(status.LastError));
  }
  if (status.Services.empty()) {
    area.Hide(menu.sharing);
  } else {
    area.SetTitle(menu.sharing, "Sharing: " + JoinNames(status.Services));
    area.Show(menu.sharing);
  }
}

// Keeps the id of the update item, so a click on it still goes to runUpdate; only its title
// changes.
void ShowVersionRefused(NotificationArea& area, const Menu& menu) {
  area.SetIcon(IdleIcon());
  area.SetTitle(menu.status, "This version is no longer accepted");
  area.SetTooltip("veltora — this version is no longer accepted; update to reconnect");
  area.Hide(menu.sharing);
  area.SetTitle(menu.update, "Update now");
  area.Show(menu.update);
}

// Text without a newline is taken whole, because substr accepts npos as a length.
std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.size() <= kTooltipLineLimit) return std::string(text);
  // Leaves room for the ellipsis: 90 - 3 = 87 bytes. If byte 87 is the second half of a two-byte
  // character, the cut moves back to 86 and the character is dropped whole.
  std::size_t cut = kTooltipLineLimit - kEllipsis.size();
  // A byte 10xxxxxx continues a character begun before it.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + std::string(kEllipsis);
}

void Run(NotificationArea& area, const std::string& version, const AgentStarter& start_agent,
         std::stop_token stop, const Surroundings& s) {
  std::stop_source quitting;
  const std::stop_token quit_token = quitting.get_token();
  // The agent is told first, so that its connection closes while the icon goes away.
  const auto quit = [&] {
    quitting.request_stop();
    area.Quit();
  };
  // If stop was already requested, quit runs right here, before the area's loop has begun.
  std::stop_callback on_stop(stop, quit);
  ClickQueue clicks;
  Menu menu;
  // Started by the ready handler on the backend's thread; stopped through quitting and joined here.
  std::atomic<bool> version_refused = false;
  // Declared after what the threads use, so that they are joined before the queue, the menu and
  // the flag are destroyed.
  std::jthread agent, updates, click_loop, poll;

  const Handlers handlers{
      .ready =
          [&] {
            area.SetIcon(IdleIcon());
            area.SetTooltip("veltora — starting");
            // Has to be complete before the threads below start: they read it without a lock.
            menu = BuildMenu(area, version);
            agent = std::jthread([&] {
              if (start_agent(quit_token) == AgentOutcome::VersionRefused) version_refused = true;
            });
            updates = std::jthread([&] {
              // The first check is made at once, the following ones after each update_period.
              do CheckForUpdate(area, menu, version, s, quit_token);
              while (base::SleepFor(quit_token, s.update_period));
            });
            click_loop = std::jthread([&] {
              while (auto id = clicks.Pop(quit_token)) {
                if (*id == menu.quit) return quit();
                HandleClick(*id, menu, s);
              }
            });
            // The one thread that shows the state, so that a refused version stays shown.
            poll = std::jthread([&] {
              while (base::SleepFor(quit_token, s.status_period)) {
                // Once set, the flag is never cleared, so apply no longer runs here and cannot
                // overwrite the refusal.
                version_refused ? ShowVersionRefused(area, menu) : apply(area, menu, s.status());
              }
            });
            // The poll sleeps before its first look, so the first state is shown from here.
            apply(area, menu, s.status());
          },
      .clicked = [&](ItemId id) { clicks.Push(id); },
      // Only the agent's stop must finish before the process may end: it closes the connection.
      .ending =
          [&] {
            quit();
            // Without a ready call there is no agent thread, and joining an empty jthread would
            // throw.
            if (agent.joinable()) agent.join();
          },
  };
  area.Run(handlers);
  // The threads watch quit_token, not the token of their own jthread, so without this request the
  // joins on return could wait forever.
  quitting.request_stop();
}

void Run(const std::string& version, const AgentStarter& start_agent, std::stop_token stop) {
  // Owned here so that it outlives the threads, which the inner Run joins before it returns.
  const std::unique_ptr<NotificationArea> area = MakeNotificationArea();
  Run(*area, version, start_agent, std::move(stop), Surroundings::Real());
}

}  // namespace velto::tray
