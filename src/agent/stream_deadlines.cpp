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
  if (armed_.begin()->first == key) changed_.notify_one();
  return Guard(this, key);
}

void StreamDeadlines::Run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (armed_.empty()) {
      changed_.wait(lock, stop, [&] { return !armed_.empty(); });
      continue;
    }
    const Key soonest = armed_.begin()->first;
    // Woken early by a sooner deadline; one disarmed meanwhile shows when the wait ends.
    if (changed_.wait_until(lock, stop, soonest.first,
                            [&] { return armed_.empty() || armed_.begin()->first != soonest; })) {
      continue;
    }
    if (stop.stop_requested()) break;
    // Aborted under the lock, so a guard disarmed meanwhile waits until the stream is left alone.
    armed_.begin()->second->Abort();
    armed_.erase(armed_.begin());
  }
}

}  // namespace velto::agent
