#include "remote/retry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel::remote {
namespace {

using std::chrono::milliseconds;

TEST(Retry, DelayTextUsesSecondsWhenWhole) {
  const std::vector<std::pair<long, std::string>> cases = {
      {1000, "1s"}, {60000, "60s"}, {1, "1ms"}, {1500, "1500ms"}, {0, "0s"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(delay_text(milliseconds(ms)), text);
}

TEST(Retry, NoticeSaysWhichAttemptFailedWhyAndTheWait) {
  Error failure("read gs://b/kb.db", Error("Failed to connect to 10.0.0.1 port 443"));
  EXPECT_EQ(retry_notice(3, failure, milliseconds(4000)),
            "attempt 3 failed: read gs://b/kb.db: Failed to connect to 10.0.0.1 port 443; "
            "retrying in 4s");
}

TEST(Retry, BackoffDoublesUpToTheCapAndStopsAtTheTotal) {
  RetryPolicy policy;
  policy.initial_delay = milliseconds(1);
  policy.max_delay = milliseconds(4);
  policy.total = milliseconds(60);
  std::vector<std::string> notices;
  policy.on_retry = [&](std::string_view notice) { notices.emplace_back(notice); };
  Backoff backoff(policy);
  Error failure("read gs://b/o", Error("HTTP status 503"));
  int waits = 0;
  while (backoff.wait(failure)) ++waits;
  ASSERT_GE(waits, 4);
  ASSERT_EQ(notices.size(), static_cast<std::size_t>(waits)) << "a notice for each wait, none after";
  EXPECT_EQ(backoff.attempts(), waits + 1);
  const std::vector<std::string> delays = {"1ms", "2ms", "4ms", "4ms"};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_EQ(notices[i], "attempt " + std::to_string(i + 1) +
                              " failed: read gs://b/o: HTTP status 503; retrying in " + delays[i]);
  }
}

TEST(Retry, ResetStartsTheDelaysAgain) {
  RetryPolicy policy;
  policy.initial_delay = milliseconds(1);
  policy.max_delay = milliseconds(8);
  std::vector<std::string> notices;
  policy.on_retry = [&](std::string_view notice) { notices.emplace_back(notice); };
  Backoff backoff(policy);
  Error failure("x");
  ASSERT_TRUE(backoff.wait(failure));
  ASSERT_TRUE(backoff.wait(failure));
  backoff.reset();
  ASSERT_TRUE(backoff.wait(failure));
  EXPECT_EQ(notices.back(), "attempt 3 failed: x; retrying in 1ms");
}

}  // namespace
}  // namespace quarnel::remote
