#include "util/parallel.hpp"

namespace quarnel::util {

TaskGroup::~TaskGroup() {
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return unfinished_ == 0; });
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void TaskGroup::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (waiting_threads_ == 0 && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      max_threads_ = threads_.size();  // the threads we have share the work
    }
  }
  if (threads_.empty()) {
    lock.unlock();
    task();
    return;
  }
  queue_.push_back(std::move(task));
  ++unfinished_;
  lock.unlock();
  ready_.notify_one();
}

void TaskGroup::wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return unfinished_ == 0; });
}

void TaskGroup::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_threads_;
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --waiting_threads_;
    if (queue_.empty()) return;  // stopping, and nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    if (--unfinished_ == 0) idle_.notify_all();
  }
}

}  // namespace quarnel::util
