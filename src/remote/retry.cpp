#include "remote/retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace quarnel::remote {

bool is_retryable_status(long status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::string delay_text(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

std::string retry_notice(int attempt, const Error& failure, std::chrono::milliseconds delay) {
  return fmt::format("attempt {} failed: {}; retrying in {}", attempt, describe(failure),
                     delay_text(delay));
}

Backoff::Backoff(const RetryPolicy& policy)
    : policy_(policy), next_delay_(policy.initial_delay), start_(std::chrono::steady_clock::now()) {}

bool Backoff::wait(const Error& failure) {
  auto now = std::chrono::steady_clock::now();
  if (now + next_delay_ - start_ > policy_.total) return false;
  if (policy_.on_retry) policy_.on_retry(retry_notice(attempts_, failure, next_delay_));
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
