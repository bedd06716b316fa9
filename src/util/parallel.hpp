#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/cpus.hpp"

namespace quarnel::util {

// Worker threads worth starting for CPU-bound work: the processors the
// process may use (available_cpus), at least 1 and at most `cap`.
inline std::size_t worker_count(std::size_t cap) {
  return std::clamp<std::size_t>(available_cpus(), 1, std::max<std::size_t>(cap, 1));
}

// Runs `task(i)` for every i in [0, n_tasks) on up to `n_threads` threads,
// the calling one included, and returns when all are done. Tasks must not
// throw. When a thread cannot be started, the others take over its share.
template <class Task>
void run_parallel(std::size_t n_tasks, std::size_t n_threads, Task&& task) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n_tasks;) task(i);
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < std::min(n_tasks, n_threads); ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  worker();
  for (auto& thread : threads) thread.join();
}

// Runs tasks submitted over time on up to `n_threads` threads of its own,
// started as work arrives, so the submitter can go on producing. Tasks must
// not throw. Not copyable; submit() and wait() belong to one thread.
class TaskGroup {
 public:
  explicit TaskGroup(std::size_t n_threads) : max_threads_(n_threads) {}
  // Waits for every submitted task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `task`. When no thread can run it (none allowed, or none could
  // be started), it runs here, before submit() returns.
  void submit(std::function<void()> task);

  // Returns once every task submitted so far has finished.
  void wait();

 private:
  void work();

  std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable ready_;  // a task was queued, or stopping
  std::condition_variable idle_;   // a task finished
  std::deque<std::function<void()>> queue_;
  std::size_t unfinished_ = 0;     // queued or running
  std::size_t waiting_threads_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quarnel::util
