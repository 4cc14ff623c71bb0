#pragma once
// The notification area for the tests: nothing is shown, every change is recorded in order, and a
// click can be injected the way a backend delivers one (only on a clickable item).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tray/headless_area.h"

namespace velto::tray {

class RecordingArea : public HeadlessArea {
 public:
  void Run(const Handlers& handlers) override;

  // Delivers a click on item as a backend would; false when the item is not clickable or Run has
  // not reached ready yet.
  bool Click(ItemId item);
  // The tooltips set, in order.
  std::vector<std::string> Tooltips() const;
  // Waits until check(Snapshot()) holds, re-checking after every change.
  bool WaitFor(const std::function<bool(const Picture&)>& check, std::chrono::milliseconds limit);

 protected:
  void Changed(Change what) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  const Handlers* handlers_ = nullptr;
  std::vector<std::string> tooltips_;
};

}  // namespace velto::tray
