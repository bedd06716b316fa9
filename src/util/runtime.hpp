#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarnel::util {

// The request runtime of `serve`: a fixed pool of worker threads that run
// submitted tasks in arrival order, plus dedicated threads for work that
// blocks on input. A task runs synchronously on its worker until it returns.
//
// Thread rules: every member may be called from any thread, except that
// the destructor must not run on one of the runtime's own threads.
class Runtime {
 public:
  // One worker per processor the process may use (available_cpus). Throws
  // Error with the system's message when a thread cannot be started.
  Runtime();
  explicit Runtime(std::size_t workers);
  // Lets the queued and running tasks finish, then joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t worker_count() const { return workers_.size(); }

  // Queues `task` for the next free worker. An exception that escapes
  // `task` is dropped (tasks report their own failures).
  void spawn(std::function<void()> task);

  // Blocks until no task is queued or running, or until `timeout` has
  // passed. True when the pool is idle.
  bool wait_idle(std::chrono::milliseconds timeout);

  // Runs `work` on a thread of its own, which may block (on stdin, say),
  // and waits for it; an exception it throws is rethrown here. REQUIRES:
  // not called from a worker.
  void run_blocking(const std::function<void()>& work);

 private:
  void work_loop();
  // Tells the workers to finish the queue and end, and joins them.
  void stop();

  std::mutex mutex_;
  std::condition_variable wake_;  // a task was queued, or stopping_
  std::condition_variable idle_;  // the pool became idle
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace quarnel::util
