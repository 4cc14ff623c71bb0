// The Windows notification area's run and quit, whether or not a desktop lets it make its window
// (wine without a display gives none): Quit before Run, and Quit from another thread while the
// tray's threads keep changing what it shows.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tray/icons.h"
#include "tray/notification_area.h"

namespace velto::tray {
namespace {

using namespace std::chrono_literals;

TEST(WindowsArea, QuitBeforeRunReturnsAtOnceWithoutReady) {
  const auto area = MakeNotificationArea();
  area->Quit();
  bool ready = false;
  area->Run({.ready = [&] { ready = true; }, .clicked = [](ItemId) {}});
  EXPECT_FALSE(ready);
}

TEST(WindowsArea, QuitFromAnotherThreadEndsRunWhileTheModelChanges) {
  const auto area = MakeNotificationArea();
  std::promise<void> ready;
  std::thread runner(
      [&] { area->Run({.ready = [&] { ready.set_value(); }, .clicked = [](ItemId) {}}); });
  ASSERT_EQ(ready.get_future().wait_for(60s), std::future_status::ready);
  // A tooltip longer than the shell holds, ending in a character of two UTF-16 units.
  std::string tooltip(126, 'a');
  tooltip += "\xF0\x9F\x98\x80";
  std::jthread changes([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      area->SetIcon(i % 2 ? ConnectedIcon() : IdleIcon());
      area->SetTooltip(i % 2 ? tooltip : "veltora — starting");
      area->SetTitle(area->AddItem("item", "tip"), "item " + std::to_string(i));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  area->Quit();
  area->Quit();
  runner.join();
  changes.request_stop();
}

}  // namespace
}  // namespace velto::tray
