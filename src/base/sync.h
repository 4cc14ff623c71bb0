#pragma once
// Small concurrency helpers: a one-shot signal many threads can wait on, a bounded channel, and a
// sleep that a stop request cuts short.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace velto::base {

// Sleeps for period unless a stop is requested first; true when it slept the whole time.
template <class Rep, class Period>
bool SleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> period) {
  std::mutex mutex;
  std::condition_variable_any never_notified;  // only the stop request wakes it
  std::unique_lock lock(mutex);
  never_notified.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

// Fires once; every waiter, present and future, sees it.
class Signal {
 public:
  // Returns true only for the call that actually fired it.
  bool Fire() {
    {
      std::lock_guard lock(mutex_);
      if (fired_) return false;
      fired_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool Fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  void Wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return fired_; });
  }
  // True if fired within the timeout.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return fired_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// A queue with a fixed capacity. Send blocks while it is full; Close wakes everyone and makes
// later Sends fail while Receive still drains what is queued.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  bool Send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }
  // Never blocks: false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }
  // Empty when closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace velto::base
