#include "agent/task_pool.h"

#include <exception>

namespace velto::agent {

TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_linger)
    : max_threads_(max_threads), idle_linger_(idle_linger) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  task_queued_.notify_all();
  // No worker is added any more, and the workers themselves never change the list.
  for (Worker& worker : workers_) worker.thread.join();
}

base::Status TaskPool::TryRun(Task& task) {
  std::list<Worker> ended;
  base::Status started;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), workers_, it);
      it = next;
    }
    if (waiting_ > queue_.size()) {
      queue_.push_back(std::move(task));
      task_queued_.notify_one();
    } else if (alive_ >= max_threads_) {
      started = base::Failf("{} streams are being served already", max_threads_);
    } else {
      started = StartLocked(task);
    }
  }
  // They have left Work() already; joining takes no longer than their last steps out.
  for (Worker& worker : ended) worker.thread.join();
  return started;
}

base::Status TaskPool::StartLocked(Task& task) {
  Worker& worker = workers_.emplace_back();
  try {
    worker.thread = std::thread(&TaskPool::Work, this, std::ref(worker));
  } catch (const std::exception& e) {
    // std::system_error when the system has no thread to give, std::bad_alloc when there is no
    // memory for its state: either way only this task goes without.
    workers_.pop_back();
    return base::Failf("cannot start a thread: {}", e.what());
  }
  // The new thread counts as waiting from the start, so the task queued now is its own.
  ++alive_;
  ++waiting_;
  queue_.push_back(std::move(task));
  task_queued_.notify_one();
  return base::Ok();
}

void TaskPool::Work(Worker& self) {
  std::unique_lock lock(mutex_);
  while (task_queued_.wait_for(lock, idle_linger_, [&] { return !queue_.empty() || stopping_; }) &&
         !queue_.empty()) {
    Task task = std::move(queue_.front());
    queue_.pop_front();
    --waiting_;
    lock.unlock();
    task();
    {
      std::lock_guard relock(mutex_);
      ++waiting_;
    }
    // What the task holds (a stream, its connection) goes now, not when the next task comes, and
    // only once this thread counts as waiting: a stream that goes lets its transport admit the
    // relay's next one, which must then find a thread here.
    task = nullptr;
    lock.lock();
  }
  --waiting_;
  --alive_;
  self.ended = true;
}

}  // namespace velto::agent
