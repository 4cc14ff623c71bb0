#include "agent/task_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace velto::agent {

void TaskPool::Signal::Fire() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  fired_.notify_one();
}

bool TaskPool::Signal::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return fired_.wait_for(lock, limit, [&] { return std::exchange(pending_, false); });
}

void TaskPool::Signal::Wait() {
  std::unique_lock lock(mutex_);
  fired_.wait(lock, [&] { return std::exchange(pending_, false); });
}

TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_linger)
    : max_threads_(max_threads), idle_linger_(idle_linger) {}

TaskPool::~TaskPool() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    idle.swap(idle_);
  }
  // A busy thread sees stopping_ once its task is done; an idle one is told now.
  for (Worker* worker : idle) worker->handed.Fire();
  // No worker is added any more, and the workers themselves never change the list. Clearing it
  // joins them, while what they use on their way out is still there.
  workers_.clear();
}

base::Status TaskPool::Run(Task& task) {
  std::list<Worker> ended;
  base::Status started;
  Worker* handed_to = nullptr;
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return !idle_.empty() || alive_ < max_threads_; });
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), workers_, it);
      it = next;
    }
    if (!idle_.empty()) {
      handed_to = idle_.back();
      idle_.pop_back();
      handed_to->task = std::move(task);
    } else {
      started = StartLocked(task);
    }
  }
  if (handed_to != nullptr) handed_to->handed.Fire();
  // They have left Work() already; joining them takes no longer than their last steps out.
  ended.clear();
  return started;
}

base::Status TaskPool::StartLocked(Task& task) {
  Worker& worker = workers_.emplace_back();
  worker.task = std::move(task);
  try {
    worker.thread = std::jthread(&TaskPool::Work, this, std::ref(worker));
  } catch (const std::exception& e) {
    // std::system_error when the system has no thread to give, std::bad_alloc when there is no
    // memory for its state: either way only this task goes without.
    task = std::move(worker.task);
    workers_.pop_back();
    return base::Failf("cannot start a thread: {}", e.what());
  }
  ++alive_;
  return base::Ok();
}

void TaskPool::Work(Worker& self) {
  // A new thread starts with its first task in hand.
  for (Task task = std::exchange(self.task, nullptr); task; task = AwaitTask(self)) {
    task();
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
      if (!stopping) idle_.push_back(&self);
    }
    room_.notify_one();
    // What the task holds (a stream, its connection) goes now, not when the next task comes, and
    // only once this thread counts as idle: a stream that goes lets its transport admit the
    // relay's next one, which must then find a thread here.
    task = nullptr;
    if (stopping) break;
  }
  {
    std::lock_guard lock(mutex_);
    --alive_;
    self.ended = true;
  }
  room_.notify_one();
}

Task TaskPool::AwaitTask(Worker& self) {
  if (!self.handed.WaitFor(idle_linger_)) {
    std::unique_lock lock(mutex_);
    if (const auto it = std::ranges::find(idle_, &self); it != idle_.end()) {
      idle_.erase(it);
      return {};
    }
    // A task, or the end, was handed over just as the wait ran out.
    lock.unlock();
    self.handed.Wait();
  }
  std::lock_guard lock(mutex_);
  return std::exchange(self.task, nullptr);
}

}  // namespace velto::agent
