#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"

// Back-off between attempts of a Cloud Storage or token request.
namespace quarnel::remote {

struct RetryPolicy {
  std::chrono::milliseconds initial_delay{1000};
  std::chrono::milliseconds max_delay{60000};
  // No new attempt starts later than this after the first attempt, or after
  // the last attempt that made progress.
  std::chrono::milliseconds total{10 * 60 * 1000};
  // When set, called before each wait with a one-line notice (retry_notice,
  // no newline) saying what failed and how long the wait is.
  std::function<void(std::string_view notice)> on_retry;
};

// HTTP statuses worth another attempt: 408, 429 and every 5xx.
bool is_retryable_status(long status);

// `delay` for people: whole seconds as "4s", anything else as "250ms".
std::string delay_text(std::chrono::milliseconds delay);

// "attempt {attempt} failed: {failure and its causes}; retrying in {delay}".
std::string retry_notice(int attempt, const Error& failure, std::chrono::milliseconds delay);

// The delays of one operation: the first delay, then doubling, capped at the
// policy's maximum. Not thread-safe; one per operation.
class Backoff {
 public:
  explicit Backoff(const RetryPolicy& policy);

  // After the failed attempt `failure` (an error that names what was tried):
  // tells the policy's on_retry, sleeps before the next attempt and returns
  // true, or returns false without either when that attempt would start past
  // the policy's total time.
  bool wait(const Error& failure);
  // After an attempt that made progress: delays and the time limit start anew.
  void reset();
  // Attempts made so far, counting the first.
  int attempts() const { return attempts_; }

 private:
  RetryPolicy policy_;
  std::chrono::milliseconds next_delay_;
  std::chrono::steady_clock::time_point start_;
  int attempts_ = 1;
};

}  // namespace quarnel::remote
