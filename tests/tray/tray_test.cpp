/*
 * Tests the tray against a recording area that keeps the icon, tooltip and menu as data. The first
 * tests call the building, applying and line-cutting functions directly, with no threads involved.
 * The rest drive the whole run loop on a second thread: a test changes what the loop reads, waits
 * for the picture to follow, clicks items by id and then ends the run. What the loop reads and
 * starts outside itself goes through callbacks into fixture fields guarded by one mutex. Since the
 * two threads run freely, effects of the loop are waited for with a deadline rather than checked
 * straight after the cause.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "buildinfo/settings.h"
#include "support/child_process.h"
#include "recording_area.h"
#include "release/release.h"
#include "tray/icons.h"
#include "tray/tray_internal.h"

namespace velto::tray {
namespace {

using namespace std::chrono_literals;

// The form of std::equal with both ends compares lengths too, so an icon that is merely a prefix
// of the expected one does not pass.
bool Same(const std::vector<unsigned char>& icon, std::span<const unsigned char> expected) {
  return std::equal(icon.begin(), icon.end(), expected.begin(), expected.end());
}

// An item's id is its index in the picture's entries, separators included. An id outside the list
// makes at() throw, which fails the test instead of reading past the end.
const MenuEntry& Entry(const Picture& picture, ItemId id) {
  return picture.entries.at(static_cast<std::size_t>(id));
}

// The error comes before the services here, so a case with services but no error has to pass an
// empty string in between.
status::Snapshot State(std::string state, std::string transport = "", std::string error = "",
                       std::vector<std::string> services = {}) {
  status::Snapshot snapshot;
  snapshot.State = std::move(state);
  snapshot.Transport = std::move(transport);
  snapshot.Services = std::move(services);
  snapshot.LastError = std::move(error);
  return snapshot;
}

TEST(TrayMenu, StartsWithEveryItemInItsPlaceAndState) {
  RecordingArea area;
  const Menu menu = BuildMenu(area, "1.2.3");
  const Picture picture = area.Snapshot();
  struct Row {
    bool separator;
    std::string title, tooltip;
    bool enabled, visible;
  };
  // The two hidden rows are the sharing and update items. They hold their places from the start,
  // so showing them later does not shift the ids of the items after them.
  const std::vector<Row> expected = {
      {false, "Starting…", "", false, true},
      {false, "", "", false, false},
      {true, "", "", true, true},
      {false, "Open dashboard", "See this machine and its services", true, true},
      {false, "Open log file", "What the agent has been doing", true, true},
      {true, "", "", true, true},
      {false, "Version 1.2.3", "", false, true},
      {false, "", "Download and install the newer version", true, false},
      {true, "", "", true, true},
      {false, "Quit veltora", "Disconnect this machine until the next sign-in", true, true},
  };
  // Must be fatal: the loop below indexes the picture by the expected rows and would run past a
  // shorter list.
  ASSERT_EQ(picture.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(picture.entries[i].separator, expected[i].separator);
    EXPECT_EQ(picture.entries[i].title, expected[i].title);
    EXPECT_EQ(picture.entries[i].tooltip, expected[i].tooltip);
    EXPECT_EQ(picture.entries[i].enabled, expected[i].enabled);
    EXPECT_EQ(picture.entries[i].visible, expected[i].visible);
  }
  // Separators use up ids as well, which is why 2, 5 and 8 are skipped. The tests below click by
  // these literal numbers, so a new menu item means changing them too.
  EXPECT_EQ(std::vector<ItemId>({menu.status, menu.sharing, menu.dashboard, menu.log, menu.version,
                                 menu.update, menu.quit}),
            std::vector<ItemId>({0, 1, 3, 4, 6, 7, 9}));
}

// The tooltip takes the first line of the last error when there is one, and otherwise words for
// the state. A transport without wording of its own is shown as given. The 120-byte error keeps 87
// bytes and gains the three-byte ellipsis, 90 in total, not counting the prefix.
TEST(TrayApply, ShowsEachStateWithItsIconTitleAndTooltip) {
  const std::string two_lines = "dial quic 127.0.0.1:4433: timeout\nsecond line";
  const std::string long_line(120, 'x');
  struct Row {
    status::Snapshot status;
    bool connected_icon;
    std::string title, tooltip;
  };
  const std::vector<Row> rows = {
      {State("starting"), false, "Not connected", "veltora — not connected"},
      {State("connecting"), false, "Connecting…", "veltora — connecting"},
      {State("connected", "quic"), true, "Connected", "veltora — connected via QUIC"},
      {State("connected", "wss"), true, "Connected", "veltora — connected via WSS fallback"},
      {State("connected", "carrier-pigeon"), true, "Connected",
       "veltora — connected via carrier-pigeon"},
      {State("disconnected", "", two_lines), false, "Not connected",
       "veltora — dial quic 127.0.0.1:4433: timeout"},
      {State("stopped", "", long_line), false, "Not connected",
       "veltora — " + std::string(87, 'x') + "…"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status.State + " " + row.status.Transport);
    // A new area for each row, so that a value left by the row before cannot make this one pass.
    RecordingArea area;
    const Menu menu = BuildMenu(area, "1.0.0");
    apply(area, menu, row.status);
    const Picture picture = area.Snapshot();
    EXPECT_TRUE(Same(picture.icon, row.connected_icon ? ConnectedIcon() : IdleIcon()));
    EXPECT_EQ(Entry(picture, menu.status).title, row.title);
    EXPECT_EQ(picture.tooltip, row.tooltip);
    // None of the rows lists a service, so the sharing item has to stay hidden even while
    // connected.
    EXPECT_FALSE(Entry(picture, menu.sharing).visible);
  }
}

// Visibility depends on the list of services and not on the connection: it stays up while
// disconnected with services, and goes away while connected without them. The names are shown in
// the order given, not sorted.
TEST(TrayApply, SharingItemFollowsTheServicesAndOutlivesTheConnection) {
  RecordingArea area;
  const Menu menu = BuildMenu(area, "1.0.0");
  apply(area, menu, State("connected", "quic", "", {"ollama", "jupyter"}));
  EXPECT_TRUE(Entry(area.Snapshot(), menu.sharing).visible);
  EXPECT_EQ(Entry(area.Snapshot(), menu.sharing).title, "Sharing: ollama, jupyter");
  EXPECT_FALSE(Entry(area.Snapshot(), menu.sharing).enabled);

  apply(area, menu, State("disconnected", "", "connection lost", {"jupyter", "ollama"}));
  EXPECT_TRUE(Entry(area.Snapshot(), menu.sharing).visible);
  EXPECT_EQ(Entry(area.Snapshot(), menu.sharing).title, "Sharing: jupyter, ollama");

  apply(area, menu, State("connected", "quic"));
  EXPECT_FALSE(Entry(area.Snapshot(), menu.sharing).visible);
}

// The limit of 90 counts bytes, not characters, and includes the ellipsis, which takes three bytes
// in UTF-8. Text that is too long therefore keeps at most 87 bytes of its own: 91 x's become 87
// plus the ellipsis. When byte 87 falls inside a character the cut moves back, so the four-byte
// character after 85 x's is dropped and the result is 88 bytes long.
TEST(TrayFirstLine, CutsAtTheLineAndAtNinetyBytesOnACharacterBoundary) {
  const std::string x86(86, 'x'), x87(87, 'x');
  struct Row {
    std::string text, expected;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"short", "short"},
      {"first\nsecond", "first"},
      {std::string(90, 'x'), std::string(90, 'x')},
      {std::string(91, 'x'), x87 + "…"},
      {std::string(120, 'x') + "\nmore", x87 + "…"},
      {std::string(100, 'x') + "\n", x87 + "…"},
      // A two-byte character on bytes 87 and 88 is dropped whole, not split.
      {x86 + "é" + std::string(10, 'y'), x86 + "…"},
      // A three-byte character ending exactly at byte 87 is kept.
      {std::string(84, 'x') + "€" + std::string(10, 'y'), std::string(84, 'x') + "€…"},
      // A four-byte character across the cut.
      {std::string(85, 'x') + "😀" + std::string(10, 'y'), std::string(85, 'x') + "…"},
      // Ninety bytes of multi-byte text fit as they are.
      {std::string(30, 'a') + std::string("€€€€€€€€€€€€€€€€€€€€"),
       std::string(30, 'a') + std::string("€€€€€€€€€€€€€€€€€€€€")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string got = firstLine(row.text);
    EXPECT_EQ(got, row.expected);
    // Checked apart from the expected text, so a row added with an overlong expectation fails as
    // well.
    EXPECT_LE(got.size(), 90u);
  }
}

// The tray run against the recording area, with what it reads and starts outside itself recorded.
class TrayRun : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and run while the test thread uses the same fields, hence
  // the lock in each one that touches a field tests change. The short status period makes a
  // changed status show up within milliseconds. The update period of a day leaves no room for a
  // repeated release check during a test.
  void SetUp() override {
    surroundings = {
        .status =
            [this] {
              std::lock_guard lock(mutex);
              return status;
            },
        .log_path = [this]() -> base::Result<std::string> {
          std::lock_guard lock(mutex);
          // An empty path stands for a failed lookup, so a test gets the failure by leaving the
          // field alone.
          if (log_path.empty()) return base::Failf("no home folder");
          return log_path;
        },
        .latest_release = [this](std::stop_token) -> base::Result<std::string> {
          std::lock_guard lock(mutex);
          // As with the log path, empty means the lookup fails, which is the state a test starts
          // in.
          if (latest.empty()) return base::Failf("reach https://releases.invalid: refused");
          return latest;
        },
        .open =
            [this](const std::string& target) {
              std::lock_guard lock(mutex);
              opened.push_back(target);
            },
        .program_path = [this]() -> base::Result<std::string> {
          // Nothing has to exist at this path. It matters for its folder, where a test may put the
          // console program next to it. No lock is needed, as the folder is not changed after
          // SetUp.
          return (folder / "veltod").string();
        },
        .start_update =
            [this](const std::string& program) {
              std::lock_guard lock(mutex);
              updates_started.push_back(program);
            },
        .status_period = 5ms,
        .update_period = 24h,
    };
    // The process id and the test's name keep test processes running side by side out of each
    // other's folders.
    folder = std::filesystem::temp_directory_path() /
             ("tray-test-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Runs the tray on a thread of its own until the test ends it; the agent waits for its stop.
  void Start(std::stop_token stop = {}) {
    // The thread's function takes no stop token, so the request made by the jthread's destructor
    // does not reach the run. A test that calls Start must end the run itself, through Quit or the
    // token it passed, or the destructor's join waits on.
    runner = std::jthread([this, stop] {
      tray::Run(
          area, "0.3.2",
          [this](std::stop_token agent_stop) {
            agent_started = true;
            std::mutex m;
            std::condition_variable_any wake;
            std::unique_lock lock(m);
            // The predicate is always false and nobody notifies, so the stop request alone ends
            // this wait. That takes condition_variable_any, since the plain condition variable has
            // no wait with a stop token.
            wake.wait(lock, agent_stop, [] { return false; });
            agent_stopped = true;
            return AgentOutcome::Ended;
          },
          stop, surroundings);
      // Set after Run has returned, so it tells a finished run from one whose agent alone has
      // stopped.
      ran_out = true;
    });
    // Ten entries means the menu is complete. Before that, indexing an entry or clicking an id
    // could hit an item not yet added.
    ASSERT_TRUE(area.WaitFor([](const Picture& p) { return p.entries.size() == 10; }, 5s));
  }

  void SetStatus(status::Snapshot next) {
    std::lock_guard lock(mutex);
    status = std::move(next);
  }
  // Returns a copy, so the caller can compare it without holding the lock while the run may still
  // append.
  std::vector<std::string> Opened() {
    std::lock_guard lock(mutex);
    return opened;
  }
  bool WaitForOpened(std::size_t count) {
    return test_support::PollUntil([&] { return Opened().size() >= count; }, 5s);
  }
  // Clicks the quit item and joins. After the join the run adds nothing more, so the recorded
  // lists and flags can be checked without polling.
  void Quit() {
    ASSERT_TRUE(area.Click(9));
    runner.join();
  }

  // Guards the status, the two strings and the two lists below while a run is live. Tests set
  // fields without it only when no run has been started or the last one has been joined.
  std::mutex mutex;
  status::Snapshot status;
  std::string latest, log_path;
  std::vector<std::string> opened, updates_started;
  std::filesystem::path folder;
  Surroundings surroundings;
  RecordingArea area;
  std::atomic<bool> agent_started = false, agent_stopped = false, ran_out = false;
  // Declared last so that it is destroyed, and thereby joined, first, while the area, the mutex
  // and the callbacks its thread uses still exist.
  std::jthread runner;
};

TEST_F(TrayRun, ShowsStartingThenTheStatusAndFollowsIt) {
  Start();
  EXPECT_TRUE(
      area.WaitFor([](const Picture& p) { return p.tooltip == "veltora — not connected"; }, 5s));
  // Taken from the history, because the first status read may replace this tooltip before the test
  // gets to look.
  EXPECT_EQ(area.Tooltips().front(), "veltora — starting");
  EXPECT_TRUE(Same(area.Snapshot().icon, IdleIcon()));

  SetStatus(State("connected", "wss", "", {"ollama"}));
  // Waits for the sharing item and then reads the rest at once, so the test relies on icon, title
  // and tooltip being in place by the time that item shows.
  EXPECT_TRUE(area.WaitFor([](const Picture& p) { return p.entries[1].visible; }, 5s));
  EXPECT_TRUE(Same(area.Snapshot().icon, ConnectedIcon()));
  EXPECT_EQ(Entry(area.Snapshot(), 0).title, "Connected");
  EXPECT_EQ(area.Snapshot().tooltip, "veltora — connected via WSS fallback");
  EXPECT_EQ(Entry(area.Snapshot(), 1).title, "Sharing: ollama");
  // Polled, since a menu that follows the status does not prove that the agent has begun.
  EXPECT_TRUE(test_support::PollUntil([&] { return agent_started.load(); }, 5s));
  Quit();
}

TEST_F(TrayRun, QuitStopsTheAgentAndEndsTheRun) {
  Start();
  EXPECT_FALSE(area.Click(0)) << "the status item is not clickable";
  EXPECT_FALSE(area.Click(2)) << "a separator is not clickable";
  EXPECT_FALSE(area.Click(7)) << "the hidden update item is not clickable";
  Quit();
  EXPECT_TRUE(agent_stopped);
  EXPECT_TRUE(ran_out);
  // Shows that the three refused clicks had no late effect either.
  EXPECT_TRUE(Opened().empty());
}

TEST_F(TrayRun, AStopRequestEndsItLikeQuit) {
  std::stop_source stop;
  Start(stop.get_token());
  stop.request_stop();
  // Joined directly, because the token has to end the run without any click.
  runner.join();
  EXPECT_TRUE(agent_stopped);
}

TEST_F(TrayRun, OffersANewerReleaseOnly) {
  struct Row {
    std::string latest;  // empty: the release server cannot be reached
    bool offered;
  };
  for (const Row& row :
       std::vector<Row>{{"", false}, {"0.3.2", false}, {"0.3.1", false}, {"0.4.0", true}}) {
    SCOPED_TRACE(row.latest);
    RecordingArea fresh;
    // Written without the lock: the run of the previous row was joined when its jthread went out
    // of scope.
    latest = row.latest;
    std::jthread run([&] {
      tray::Run(
          fresh, "0.3.2", [](std::stop_token) { return AgentOutcome::Ended; }, {}, surroundings);
    });
    ASSERT_TRUE(fresh.WaitFor([](const Picture& p) { return p.entries.size() == 10; }, 5s));
    // An expected offer may take up to five seconds and returns as soon as it shows. A missing one
    // can only be waited out, so those rows get 200 ms each to keep the test short.
    const bool offered = fresh.WaitFor([](const Picture& p) { return p.entries[7].visible; },
                                       row.offered ? 5s : 200ms);
    EXPECT_EQ(offered, row.offered);
    if (row.offered) {
      EXPECT_EQ(fresh.Snapshot().entries[7].title, "Update to 0.4.0");
    }
    // Asks the run to end. The join follows at the closing brace, where the thread is destroyed
    // before the area it draws on.
    fresh.Quit();
  }
}

// A relay that refuses this version ends the agent for good: the icon stays, says so whatever the
// record says, and offers the update at once, before any release check found one.
TEST_F(TrayRun, ARefusedVersionStaysShownWithTheUpdateOffered) {
  std::jthread run([&] {
    tray::Run(
        area, "0.3.2", [](std::stop_token) { return AgentOutcome::VersionRefused; }, {},
        surroundings);
  });
  // Tests the size first, so entries 0 and 7 are not indexed before they exist. Taking it all from
  // one picture also rules out a mix of two moments.
  const auto refused = [](const Picture& p) {
    return p.entries.size() == 10 &&
           p.tooltip == "veltora — this version is no longer accepted; update to reconnect" &&
           p.entries[0].title == "This version is no longer accepted" && p.entries[7].visible &&
           p.entries[7].title == "Update now";
  };
  ASSERT_TRUE(area.WaitFor(refused, 5s));
  // Normally this would turn the title into "Connecting…". Here it must change nothing.
  SetStatus(State("connecting", "", "", {}));
  std::this_thread::sleep_for(50ms);  // ten status periods
  EXPECT_TRUE(refused(area.Snapshot()));
  ASSERT_TRUE(area.Click(7));  // without the console program beside this one: the download site
  EXPECT_TRUE(WaitForOpened(1));
  area.Quit();
}

TEST_F(TrayRun, MenuItemsOpenTheDashboardTheLogAndTheUpdate) {
  // Needed for the update item to become visible, as a hidden item refuses clicks.
  latest = "9.0.0";
  Start();
  ASSERT_TRUE(area.WaitFor([](const Picture& p) { return p.entries[7].visible; }, 5s));

  // Clicks are handled in order, so each visible effect also vouches for the clicks before it.
  ASSERT_TRUE(area.Click(4));  // with no log path the log item does nothing
  ASSERT_TRUE(area.Click(7));  // without the console program beside this one: the download site
  ASSERT_TRUE(WaitForOpened(1));
  {
    std::lock_guard lock(mutex);
    log_path = (folder / "agent.log").string();
  }
  ASSERT_TRUE(area.Click(4));
  ASSERT_TRUE(area.Click(3));
  ASSERT_TRUE(WaitForOpened(3));
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before the click that looks for it.
  std::ofstream(folder / buildinfo::kProgramFileName) << "console program";
  ASSERT_TRUE(area.Click(7));
  Quit();

  // The exact list also proves what did not happen: the first log click and the second update
  // click left no entry.
  EXPECT_EQ(Opened(),
            (std::vector<std::string>{release::BaseURL(), (folder / "agent.log").string(),
                                      std::string(buildinfo::kDashboardURL) + "/dashboard"}));
  EXPECT_EQ(updates_started,
            std::vector<std::string>{(folder / buildinfo::kProgramFileName).string()});
}

}  // namespace
}  // namespace velto::tray
