#include "agent/stream_deadlines.h"

#include <exception>

namespace velto::agent {

bool StreamDeadlines::Guard::Disarm() {
  StreamDeadlines* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return true;
  std::lock_guard lock(owner->mutex_);
  return owner->armed_.erase(key_) == 1;
}

StreamDeadlines::StreamDeadlines() : timer_([this](std::stop_token stop) { Run(stop); }) {}

base::Result<std::unique_ptr<StreamDeadlines>> StreamDeadlines::Start() {
  try {
    return std::unique_ptr<StreamDeadlines>(new StreamDeadlines);
  } catch (const std::exception& e) {  // std::system_error, or std::bad_alloc
    return base::Failf("cannot start a thread: {}", e.what());
  }
}

StreamDeadlines::Guard StreamDeadlines::Arm(base::Stream& stream, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  const Key key{Clock::now() + limit, armed_count_++};
  armed_.emplace(key, &stream);
  if (key.first < wake_at_) {
    woken_ = true;
    changed_.notify_one();
  }
  return Guard(this, key);
}

void StreamDeadlines::Run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    if (!armed_.empty() && armed_.begin()->first.first <= now) {
      // Aborted under the lock, so a guard disarmed meanwhile waits until the stream is left alone.
      armed_.begin()->second->Abort();
      armed_.erase(armed_.begin());
      continue;
    }
    // Deadlines disarmed since the last turn are not looked for: with none armed the thread still
    // sleeps until the time it had planned, so the next stream's arming finds it asleep long
    // enough.
    if (!armed_.empty()) {
      wake_at_ = armed_.begin()->first.first;
    } else if (wake_at_ <= now) {
      wake_at_ = Clock::time_point::max();
    }
    woken_ = false;
    if (wake_at_ == Clock::time_point::max()) {
      changed_.wait(lock, stop, [&] { return woken_; });
    } else {
      changed_.wait_until(lock, stop, wake_at_, [&] { return woken_; });
    }
  }
}

}  // namespace velto::agent
