#include "remote/retry.hpp"

#include <algorithm>
#include <thread>

namespace quarnel::remote {

bool is_retryable_status(long status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

Backoff::Backoff(const RetryPolicy& policy)
    : policy_(policy), next_delay_(policy.initial_delay), start_(std::chrono::steady_clock::now()) {}

bool Backoff::wait() {
  auto now = std::chrono::steady_clock::now();
  if (now + next_delay_ - start_ > policy_.total) return false;
  std::this_thread::sleep_for(next_delay_);
  next_delay_ = std::min(next_delay_ * 2, policy_.max_delay);
  ++attempts_;
  return true;
}

void Backoff::reset() {
  next_delay_ = policy_.initial_delay;
  start_ = std::chrono::steady_clock::now();
}

}  // namespace quarnel::remote
