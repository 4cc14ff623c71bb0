/*
 * Run waits until Quit sets the flag, and returns without calling ready if it is already set.
 */
#include "tray/headless_area.h"

namespace velto::tray {

void HeadlessArea::Run(const Handlers& handlers) {
  {
    std::lock_guard lock(mutex_);
    if (quitting_) return;
  }
  // Called unlocked, so ready may itself call Quit.
  handlers.ready();
  std::unique_lock lock(mutex_);
  quit_.wait(lock, [&] { return quitting_; });
}

void HeadlessArea::Quit() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  quit_.notify_all();
}

}  // namespace velto::tray
