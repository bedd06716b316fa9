#include "util/runtime.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "util/cpus.hpp"
#include "util/error.hpp"

namespace quarnel::util {

Runtime::Runtime() : Runtime(available_cpus()) {}

Runtime::Runtime(std::size_t workers) {
  workers_.reserve(workers);
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
      workers_.emplace_back([this] { work_loop(); });
    }
  } catch (const std::system_error& e) {
    stop();
    throw Error(e.code().message());
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool Runtime::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && running_ == 0; });
}

void Runtime::run_blocking(const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread thread;
  try {
    thread = std::thread([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error& e) {
    throw Error("start thread", Error(e.code().message()));
  }
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

void Runtime::work_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Queued tasks still run after stopping_ is set, so the destructor
    // never drops accepted work.
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // destroy captures outside the lock
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace quarnel::util
