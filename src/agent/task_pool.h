#pragma once
// Threads for the tasks of one connection's inbound streams, at most a fixed number at once. A
// thread that finished its task waits a while for the next one instead of ending: on a busy
// connection creating and tearing down a thread per stream (its stack mapped, touched and
// unmapped) cost more CPU than forwarding the request itself.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace velto::agent {

using Task = std::move_only_function<void()>;

class TaskPool {
 public:
  // A thread without a task for idle_linger ends.
  TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_linger);
  // Runs what was handed over and waits for every thread. A running task has to end on its own,
  // as the stream tasks do once their connection is closed.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs task on a waiting thread, or on a new one while fewer than max_threads exist. Fails,
  // leaving task with the caller, when max_threads tasks run already ("<n> streams are being
  // served already") or no thread can be started ("cannot start a thread: <cause>").
  base::Status TryRun(Task& task);

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };

  base::Status StartLocked(Task& task);
  void Work(Worker& self);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_linger_;
  std::mutex mutex_;
  std::condition_variable task_queued_;
  std::deque<Task> queue_;     // each queued task has a waiting thread of its own
  std::list<Worker> workers_;  // ended ones stay until joined
  std::size_t alive_ = 0;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace velto::agent
