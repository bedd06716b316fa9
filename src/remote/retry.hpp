#pragma once

#include <chrono>

// Back-off between attempts of a Cloud Storage or token request.
namespace quarnel::remote {

struct RetryPolicy {
  std::chrono::milliseconds initial_delay{1000};
  std::chrono::milliseconds max_delay{60000};
  // No new attempt starts later than this after the first attempt, or after
  // the last attempt that made progress.
  std::chrono::milliseconds total{10 * 60 * 1000};
};

// HTTP statuses worth another attempt: 408, 429 and every 5xx.
bool is_retryable_status(long status);

// The delays of one operation: the first delay, then doubling, capped at the
// policy's maximum. Not thread-safe; one per operation.
class Backoff {
 public:
  explicit Backoff(const RetryPolicy& policy);

  // Sleeps before the next attempt and returns true, or returns false without
  // sleeping when that attempt would start past the policy's total time.
  bool wait();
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
