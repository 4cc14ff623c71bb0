#pragma once
// Time limits on streams, kept by one timer thread for all of them: a stream that must show
// progress by a deadline costs no thread of its own. When a limit passes, the stream is aborted,
// which ends the read or write blocked on it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/stream.h"

namespace velto::agent {

class StreamDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps one deadline armed until disarmed or destroyed; the stream must outlive it.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { (void)Disarm(); }

    // False when the deadline had passed and the stream was aborted. Once it returns, the timer
    // does not touch the stream any more.
    bool Disarm();

   private:
    friend class StreamDeadlines;
    Guard(StreamDeadlines* owner, std::pair<Clock::time_point, std::uint64_t> key)
        : owner_(owner), key_(key) {}

    StreamDeadlines* owner_;
    std::pair<Clock::time_point, std::uint64_t> key_;
  };

  // Starts the timer thread; fails when it cannot start ("cannot start a thread: <cause>").
  static base::Result<std::unique_ptr<StreamDeadlines>> Start();
  // Stops the timer thread; every guard must be gone by then.
  ~StreamDeadlines() = default;
  StreamDeadlines(const StreamDeadlines&) = delete;
  StreamDeadlines& operator=(const StreamDeadlines&) = delete;

  // Aborts stream once limit has passed, unless the guard is disarmed first.
  [[nodiscard]] Guard Arm(base::Stream& stream, std::chrono::milliseconds limit);

 private:
  using Key =
      std::pair<Clock::time_point, std::uint64_t>;  // the deadline, then the order of arming

  StreamDeadlines();
  void Run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<Key, base::Stream*> armed_;  // soonest first
  std::uint64_t armed_count_ = 0;
  // When the timer thread wakes on its own; a deadline armed later needs no wake-up call. Streams
  // come and go far more often than limits pass, so this saves a thread switch per stream.
  Clock::time_point wake_at_ = Clock::time_point::max();
  bool woken_ = false;
  std::jthread timer_;  // last: stopped and joined before the members it uses go
};

}  // namespace velto::agent
