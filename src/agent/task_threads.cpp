#include "agent/task_threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velto::agent {
namespace {

using namespace std::chrono_literals;

// How long a thread without a task waits for one before it ends.
constexpr auto kIdleLinger = 10s;

class TaskThreads {
 public:
  static TaskThreads& Instance() {
    // Never destroyed: its threads may still be running while the process exits.
    static TaskThreads* const threads = new TaskThreads;
    return *threads;
  }

  void Run(Task task) {
    {
      std::lock_guard lock(mutex_);
      // Each queued task has a waiting thread of its own.
      if (waiting_ > queue_.size()) {
        queue_.push_back(std::move(task));
        task_queued_.notify_one();
        return;
      }
    }
    std::thread(&TaskThreads::Work, this, std::move(task)).detach();
  }

 private:
  TaskThreads() = default;

  void Work(Task task) {
    while (true) {
      task();
      task = nullptr;  // what it holds (a stream, its connection) goes now, not when the next task comes
      std::unique_lock lock(mutex_);
      ++waiting_;
      const bool got = task_queued_.wait_for(lock, kIdleLinger, [&] { return !queue_.empty(); });
      --waiting_;
      if (!got) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable task_queued_;
  std::deque<Task> queue_;
  std::size_t waiting_ = 0;
};

}  // namespace

void runTask(Task task) { TaskThreads::Instance().Run(std::move(task)); }

}  // namespace velto::agent
