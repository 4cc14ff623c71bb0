/*
 * Lets a test thread watch and drive the headless area while it runs. Run keeps a pointer to the
 * caller's handlers from ready until the base Run returns, Click calls through that pointer, and
 * Changed stores tooltips and wakes WaitFor. One mutex guards the pointer and the tooltip list.
 */
#include "recording_area.h"

namespace velto::tray {

void RecordingArea::Run(const Handlers& handlers) {
  const Handlers recorded{.ready =
                              [&] {
                                {
                                  std::lock_guard lock(mutex_);
                                  handlers_ = &handlers;
                                }
                                // Called with the mutex released, so a ready handler can itself
                                // call Click or Tooltips.
                                handlers.ready();
                              },
                          .clicked = handlers.clicked};
  HeadlessArea::Run(recorded);
  std::lock_guard lock(mutex_);
  // The handlers belong to Run's caller, so a later Click must find null here.
  handlers_ = nullptr;
}

bool RecordingArea::Click(ItemId item) {
  std::lock_guard lock(mutex_);
  if (handlers_ == nullptr || !Clickable(item)) return false;
  handlers_->clicked(item);
  return true;
}

std::vector<std::string> RecordingArea::Tooltips() const {
  std::lock_guard lock(mutex_);
  return tooltips_;
}

bool RecordingArea::WaitFor(const std::function<bool(const Picture&)>& check,
                            std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return check(Snapshot()); });
}

void RecordingArea::Changed(Change what) {
  {
    std::lock_guard lock(mutex_);
    if (what == Change::Tooltip) tooltips_.push_back(Snapshot().tooltip);
  }
  changed_.notify_all();
}

}  // namespace velto::tray
