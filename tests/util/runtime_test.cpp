/*
 * Tests for the worker pool, the poisoning lock wrapper and the line reader and writer on pipes.
 * The pool tests check that destruction drains the queue, that wait_idle times out, and that
 * run_blocking rethrows. The lock tests check that only an exception leaving a holder's scope
 * poisons the value. The pipe tests use a writer or reader thread so neither end blocks the other
 * forever.
 */
#include "util/runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "util/guarded.hpp"
#include "util/line_io.hpp"

namespace quarnel::util {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, RunsEveryQueuedTaskBeforeItStops) {
  std::atomic<int> ran{0};
  {
    Runtime runtime(2);
    // Leaving the block destroys the pool, which must finish all 100 increments first; the
    // throwing task must not stop the others or escape the destructor.
    for (int i = 0; i < 100; ++i) runtime.spawn([&] { ++ran; });
    runtime.spawn([] { throw std::runtime_error("dropped"); });
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(Runtime, WaitIdleTimesOutWhileATaskRuns) {
  Runtime runtime(1);
  std::atomic<bool> release{false};
  runtime.spawn([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  // The single worker is busy, so wait_idle gives up after 50ms and returns false; once released
  // it returns true well before 5s.
  EXPECT_FALSE(runtime.wait_idle(50ms));
  release = true;
  EXPECT_TRUE(runtime.wait_idle(5s));
}

TEST(Runtime, RunBlockingRethrowsWhatTheWorkThrew) {
  Runtime runtime(1);
  EXPECT_THROW(runtime.run_blocking([] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(Guarded, AHolderThatLeavesByAnExceptionPoisonsTheLock) {
  Guarded<int> value(1);
  {
    auto g = value.lock();
    EXPECT_FALSE(g.poisoned());
    *g = 2;
  }
  EXPECT_FALSE(value.lock().poisoned());
  // The guard is still alive when the throw starts, so its destruction during unwinding marks the
  // value poisoned, yet the stored 2 is kept.
  try {
    auto g = value.lock();
    throw std::runtime_error("fail while holding");
  } catch (const std::runtime_error&) {
  }
  auto g = value.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

TEST(Guarded, ALockTakenDuringUnwindingIsNotPoisonedByIt) {
  Guarded<int> value(1);
  struct Unwinder {
    Guarded<int>& v;
    ~Unwinder() { auto g = v.lock(); }  // runs while an exception is in flight
  };
  try {
    Unwinder u{value};
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  // Being inside unwinding alone does not poison; only a holder that an exception passes through
  // does.
  EXPECT_FALSE(value.lock().poisoned());
}

TEST(LineReader, SplitsOnLineFeedsAndKeepsALastUnterminatedLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Only LF splits lines: "one\r" keeps its CR, and the blank line yields "". The 100000-byte line
  // is more than a pipe buffer commonly holds, so the write blocks until the reader drains it,
  // hence the writer thread.
  const std::string data = "one\r\n\ntwo\n" + std::string(100000, 'x') + "\nlast";
  std::thread writer([&] {
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
  });
  LineReader reader(fds[0], "stdin");
  EXPECT_EQ(reader.next(), "one\r");
  EXPECT_EQ(reader.next(), "");
  EXPECT_EQ(reader.next(), "two");
  EXPECT_EQ(reader.next(), std::string(100000, 'x'));
  EXPECT_EQ(reader.next(), "last");
  EXPECT_EQ(reader.next(), std::nullopt);
  writer.join();
  ::close(fds[0]);
}

TEST(LineWriter, KeepsConcurrentLinesWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  {
    // Four threads each write 50 lines of 20000 bytes, too large for one pipe write to be atomic,
    // so only the writer's own serialization can keep lines whole.
    LineWriter writer(fds[1], "stdout");
    std::vector<std::thread> threads;
    for (char c = 'a'; c < 'e'; ++c) {
      threads.emplace_back([&writer, c] {
        for (int i = 0; i < 50; ++i) writer.write_line(std::string(20000, c));
      });
    }
    for (auto& t : threads) t.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::size_t lines = 0;
  // Each line must be exactly 20000 copies of one letter ending in LF; any interleaving breaks a
  // length or letter check, and 4×50 gives 200 lines.
  for (std::size_t pos = 0; pos < received.size(); ++lines) {
    const auto nl = received.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    ASSERT_EQ(nl - pos, 20000u);
    ASSERT_EQ(received.find_first_not_of(received[pos], pos), nl);
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace quarnel::util
