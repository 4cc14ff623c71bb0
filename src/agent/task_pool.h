#pragma once
// Threads for the tasks of one connection's inbound streams, at most a fixed number at once. A
// thread that finished its task waits a while for the next one instead of ending: on a busy
// connection creating and tearing down a thread per stream (its stack mapped, touched and
// unmapped) cost more CPU than forwarding the request itself.
//
// A task goes straight to the thread that became idle last, which wakes on a signal of its own:
// the most recently used thread has the warmest caches, and no thread wakes only to find the task
// taken by another or to wait for a lock the others hold.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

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

  // Runs task on a waiting thread, or on a new one while fewer than max_threads exist; while
  // max_threads tasks run, waits for one of them to end. Fails, leaving task with the caller, when
  // no thread can be started ("cannot start a thread: <cause>").
  base::Status Run(Task& task);

 private:
  // Wakes one worker. A lock and condition of its own, so that waking it involves no other thread.
  class Signal {
   public:
    void Fire();
    // False when the wait ran out first.
    bool WaitFor(std::chrono::milliseconds limit);
    void Wait();

   private:
    std::mutex mutex_;
    std::condition_variable fired_;
    bool pending_ = false;
  };

  struct Worker {
    Task task;      // handed over under the pool's lock
    Signal handed;  // fired once per hand-over, and to let it end
    bool ended = false;
    std::jthread thread;  // last: joined before the members it uses go
  };

  base::Status StartLocked(Task& task);
  void Work(Worker& self);
  // Waits for the next hand-over; an empty task when the thread is to end.
  Task AwaitTask(Worker& self);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_linger_;
  std::mutex mutex_;
  std::condition_variable room_;  // a thread became idle or ended
  std::list<Worker> workers_;     // ended ones stay until joined
  std::vector<Worker*> idle_;     // the last one became idle last
  std::size_t alive_ = 0;
  bool stopping_ = false;
};

}  // namespace velto::agent
